#pragma once

#include <cstddef>
#include <vector>

#include "clearkeycdm/ByteView.h"
#include "protocol/Bytes.h"

// Key ids from 'cenc' init data: one or more 'pssh' boxes (ISO/IEC 23001-7)
// laid end to end.
//
//   box:  size (u32 BE; 1 = a u64 BE size follows; 0 = to the end)
//         type 'pssh', version (u8), flags (u24), system id (16)
//         version 1 only: KID_count (u32 BE), KID_count x 16-byte key ids
//         data size (u32 BE), data
//
// Key ids come from the key id list of version 1 boxes of the common and the
// Widevine system, and from the Widevine box data (a protobuf whose field 2
// holds key ids). Boxes of other systems or other types are skipped. A box
// whose size overruns the input ends the parse; a box malformed inside its
// own bounds is skipped. Unique key ids, in the order first seen.

// A cap on the ids collected; real content carries a handful.
constexpr size_t kMaxInitDataKeyIds = 64;

std::vector<Bytes> parsePsshKeyIds(ByteView initData);
