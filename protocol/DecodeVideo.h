#pragma once

#include "protocol/FrameReply.h"
#include "protocol/Message.h"
#include "protocol/SampleFields.h"

namespace wire {

// DecodeVideo: decrypts and decodes the frame at the start of the video input region.
//   request: the frame's sample fields (size, pts, iv, subsamples)
//   reply:   a FrameReply; none when there is no video decoder
struct DecodeVideoRequest {
    static constexpr Command kCommand = Command::kDecodeVideo;
    using Field = SampleFields::Field;

    SampleFields frame;

    bool encode(ByteWriter& writer) const { return frame.encode(writer); }
    std::optional<Field> decode(ByteReader& reader) { return frame.decode(reader); }
};

using DecodeVideoReply = FrameReply;

}  // namespace wire
