#pragma once

#include "protocol/FrameReply.h"
#include "protocol/Message.h"
#include "protocol/SampleEncryption.h"
#include "protocol/SampleFields.h"

namespace wire {

// DecodeVideo: decrypts and decodes the frame at the start of the video input region.
//   request: the frame's sample fields (size, pts, iv, subsamples)
//            | from revision 2, when the frame needs one: its SampleEncryptions
//   reply:   a FrameReply; none when there is no video decoder
struct DecodeVideoRequest {
    static constexpr Command kCommand = Command::kDecodeVideo;
    using Field = SampleFields::Field;

    SampleFields frame;
    SampleEncryptions encryptions;

    bool encode(ByteWriter& writer) const {
        return frame.encode(writer) && encryptions.encode(writer);
    }
    std::optional<Field> decode(ByteReader& reader) {
        if (const auto missing = frame.decode(reader)) {
            return missing;
        }
        encryptions.decode(reader);
        return std::nullopt;
    }
};

using DecodeVideoReply = FrameReply;

}  // namespace wire
