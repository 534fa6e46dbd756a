#pragma once

#include <optional>

#include "protocol/CdmStatus.h"
#include "protocol/Fields.h"
#include "protocol/Message.h"

namespace wire {

// Where a decoded picture lies at the start of the video output region.
struct FrameReport {
    uint32_t size = 0;
    uint64_t timestamp = 0;  // microseconds, a signed value sent as u64
    uint32_t stride = 0;     // of the Y plane
    uint32_t width = 0;
    uint32_t height = 0;
};

// The reply of DecodeVideo and DrainVideo:
//   status u8 | on 1: size u32 | timestamp u64 | Y stride u32 | width u32 | height u32
//             | on 0, for a client that said Hello: why, CdmStatus u8
struct FrameReply {
    std::optional<FrameReport> frame;
    std::optional<CdmStatus> why;  // only without a frame

    bool encode(ByteWriter& writer) const {
        const bool written = writeOptional(writer, frame, [&](const FrameReport& f) {
            return writeFields(writer, f.size, f.timestamp, f.stride, f.width, f.height);
        });
        if (!frame) {
            writeCdmStatus(writer, why);
        }
        return written;
    }
    bool decode(ByteReader& reader) {
        const bool read = readOptional(reader, frame, [&](FrameReport& f) {
            return readAll(reader, f.size, f.timestamp, f.stride, f.width, f.height);
        });
        return read && (frame || readCdmStatus(reader, why));
    }
};

}  // namespace wire
