#include "client/src/KeyFrame.h"

#include "protocol/InitVideoDecoder.h"

namespace widevine {

namespace {

constexpr uint8_t kNalIdrSlice = 5;
constexpr uint8_t kNalTypeMask = 0x1f;

bool isVclNal(uint8_t type) {
    return type >= 1 && type <= kNalIdrSlice;
}

// The first slice decides: parameter sets, SEI and delimiters come before it.
// Only the units before that slice are walked, all of them in the clear.
bool h264AnnexBKeyFrame(ByteView frame) {
    for (size_t i = 0; i + 3 < frame.size; ++i) {
        if (frame[i] != 0 || frame[i + 1] != 0 || frame[i + 2] != 1) {
            continue;
        }
        const uint8_t type = frame[i + 3] & kNalTypeMask;
        if (isVclNal(type)) {
            return type == kNalIdrSlice;
        }
        i += 3;
    }
    return false;
}

bool h264LengthPrefixedKeyFrame(ByteView frame) {
    size_t at = 0;
    while (at + 4 < frame.size) {
        const uint32_t length = (uint32_t{frame[at]} << 24) | (uint32_t{frame[at + 1]} << 16) |
                                (uint32_t{frame[at + 2]} << 8) | frame[at + 3];
        const uint8_t type = frame[at + 4] & kNalTypeMask;
        if (isVclNal(type)) {
            return type == kNalIdrSlice;
        }
        if (length == 0 || length > frame.size - at - 4) {
            return false;
        }
        at += 4 + size_t{length};
    }
    return false;
}

// As the daemon tells the two forms apart: 00 00 01 could begin a length.
bool startsWithStartCode(ByteView frame) {
    return frame.size >= 4 && frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 1;
}

// The uncompressed header's first bits: frame marker (2), profile (2, a
// reserved bit after profile 3), show_existing_frame, frame_type (0 key).
bool vp9KeyFrame(ByteView frame) {
    if (frame.size == 0) {
        return false;
    }
    const unsigned bits = frame[0];
    if ((bits >> 6) != 2) {
        return false;
    }
    const unsigned profile = ((bits >> 5) & 1) | (((bits >> 4) & 1) << 1);
    const unsigned next = profile == 3 ? 2 : 3;  // bit of show_existing_frame
    const bool showExisting = (bits >> next) & 1;
    const bool interFrame = (bits >> (next - 1)) & 1;
    return !showExisting && !interFrame;
}

}  // namespace

bool isKeyFrame(uint8_t codec, ByteView frame) {
    if (codec == wire::InitVideoDecoderRequest::kCodecVp9) {
        return vp9KeyFrame(frame);
    }
    return startsWithStartCode(frame) ? h264AnnexBKeyFrame(frame)
                                      : h264LengthPrefixedKeyFrame(frame);
}

}  // namespace widevine
