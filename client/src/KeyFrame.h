#pragma once

#include <cstdint>

#include "client/src/Span.h"

namespace widevine {

// Whether a frame starts a group of pictures that a fresh decoder can take
// on its own: an H.264 access unit with an IDR slice, or a VP9 key frame.
// Reads only what encryption leaves clear: NAL headers (their lengths and
// types lie in a subsample's clear bytes) and VP9's first header byte.
// Frames as the client takes them: 4-byte NAL lengths or Annex B, a VP9
// superframe whole. `codec` is InitVideoDecoder's.
bool isKeyFrame(uint8_t codec, ByteView frame);

}  // namespace widevine
