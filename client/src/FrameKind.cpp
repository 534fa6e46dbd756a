#include "client/src/FrameKind.h"

#include <optional>

#include "protocol/InitVideoDecoder.h"

namespace widevine {

namespace {

constexpr uint8_t kNalIdrSlice = 5;
constexpr uint8_t kNalTypeMask = 0x1f;
constexpr unsigned kNalRefIdcShift = 5;
constexpr size_t kLengthSize = 4;

bool isVclNal(uint8_t header) {
    const uint8_t type = header & kNalTypeMask;
    return type >= 1 && type <= kNalIdrSlice;
}

bool isReference(uint8_t header) {
    return (header >> kNalRefIdcShift) != 0;
}

// As the daemon tells the two forms apart: 00 00 01 could begin a length.
bool startsWithStartCode(ByteView frame) {
    return frame.size >= 4 && frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 1;
}

// Which of a frame's bytes are clear: all without subsamples.
class ClearBytes {
public:
    explicit ClearBytes(Span<const Subsample> subsamples) : subsamples_(subsamples) {}

    bool clear(size_t at, size_t count) const {
        if (subsamples_.size == 0) {
            return true;
        }
        size_t start = 0;
        for (const Subsample& run : subsamples_) {
            const size_t clearEnd = start + run.clearBytes;
            if (at >= start && at + count <= clearEnd) {
                return true;
            }
            start = clearEnd + run.cryptoBytes;
            if (at < start) {
                return false;
            }
        }
        return false;
    }

private:
    Span<const Subsample> subsamples_;
};

// Calls `visit` with each NAL unit's header byte (and its offset) until it
// returns false; false when the units cannot all be walked. Annex B units
// are found by their start codes, which clear bytes never hold by accident;
// encrypted bytes may, so a caller that walks past the first slice checks
// that a start code lies in clear bytes.
template <typename Visit>
bool walkNalUnits(ByteView frame, const Visit& visit) {
    if (startsWithStartCode(frame)) {
        for (size_t i = 0; i + 3 < frame.size; ++i) {
            if (frame[i] != 0 || frame[i + 1] != 0 || frame[i + 2] != 1) {
                continue;
            }
            if (!visit(i + 3)) {
                return true;
            }
            i += 3;
        }
        return true;
    }
    size_t at = 0;
    while (at < frame.size) {
        if (frame.size - at <= kLengthSize) {
            return false;
        }
        const uint32_t length = (uint32_t{frame[at]} << 24) | (uint32_t{frame[at + 1]} << 16) |
                                (uint32_t{frame[at + 2]} << 8) | frame[at + 3];
        if (!visit(at + kLengthSize)) {
            return true;
        }
        if (length == 0 || length > frame.size - at - kLengthSize) {
            return false;
        }
        at += kLengthSize + size_t{length};
    }
    return true;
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
    // The first slice decides: parameter sets, SEI and delimiters come before
    // it, all of them in the clear.
    std::optional<bool> idr;
    walkNalUnits(frame, [&](size_t header) {
        if (isVclNal(frame[header])) {
            idr = (frame[header] & kNalTypeMask) == kNalIdrSlice;
        }
        return !idr;
    });
    return idr.value_or(false);
}

bool isDisposableFrame(uint8_t codec, ByteView frame, Span<const Subsample> subsamples) {
    if (codec == wire::InitVideoDecoderRequest::kCodecVp9) {
        return false;
    }
    // All slices of a picture share their nal_ref_idc, but a sample may hold
    // two fields: every slice is read.
    const ClearBytes clear(subsamples);
    const bool annexB = startsWithStartCode(frame);
    bool slices = false;
    bool keep = false;
    const bool walked = walkNalUnits(frame, [&](size_t header) {
        if (annexB && !clear.clear(header - 3, 3)) {
            return true;  // a start code in encrypted bytes is no unit of the frame
        }
        const size_t prefix = annexB ? 0 : kLengthSize;
        if (!clear.clear(header - prefix, prefix + 1)) {
            keep = true;
        } else if (isVclNal(frame[header])) {
            slices = true;
            keep = isReference(frame[header]);
        }
        return !keep;
    });
    return walked && slices && !keep;
}

}  // namespace widevine
