#pragma once

#include <cstdint>

#include "WidevineClient.h"
#include "client/src/Span.h"

namespace widevine {

// What a video frame's clear headers tell about it. Frames as the client
// takes them: 4-byte NAL lengths or Annex B, a VP9 superframe whole.
// `codec` is InitVideoDecoder's.

// Whether a frame starts a group of pictures that a fresh decoder can take
// on its own: an H.264 access unit with an IDR slice, or a VP9 key frame.
// Reads only what encryption leaves clear: NAL headers up to the first
// slice's (their lengths and types lie in a subsample's clear bytes) and
// VP9's first header byte.
bool isKeyFrame(uint8_t codec, ByteView frame);

// Whether no later frame can refer to this one, so that a player may leave
// it out when its picture would not be shown: an H.264 access unit whose
// every slice has nal_ref_idc 0. Reads only bytes the subsamples leave clear
// (all of them when there are none: a video frame without subsamples is
// clear); a header it cannot read, or any doubt, makes the frame one to keep.
// Never a VP9 frame: which frames VP9 refers to lies deeper in its header.
bool isDisposableFrame(uint8_t codec, ByteView frame, Span<const Subsample> subsamples);

}  // namespace widevine
