#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace widevine {

// The SPS and PPS of an avcC record (ISO/IEC 14496-15), each behind a
// 00 00 00 01 start code, as a decoder fed Annex B wants its extra data.
// nullopt when the record is malformed, including a parameter set of length 0.
std::optional<std::vector<uint8_t>> annexBParameterSets(const uint8_t* record, size_t size);

}  // namespace widevine
