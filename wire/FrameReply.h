#pragma once

#include <optional>

#include "wire/Fields.h"
#include "wire/Message.h"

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
struct FrameReply {
    std::optional<FrameReport> frame;

    bool encode(ByteWriter& writer) const {
        writer.u8(frame ? kStatusOk : kStatusFailed);
        return !frame || writeFields(writer, frame->size, frame->timestamp, frame->stride,
                                     frame->width, frame->height);
    }
    bool decode(ByteReader& reader) {
        uint8_t status;
        FrameReport report;
        if (!reader.readU8(status)) {
            return false;
        }
        frame.reset();
        if (status != kStatusOk) {
            return true;
        }
        if (!readAll(reader, report.size, report.timestamp, report.stride, report.width,
                     report.height)) {
            return false;
        }
        frame = report;
        return true;
    }
};

}  // namespace wire
