#pragma once

#include <optional>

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
        if (!frame) {
            writer.u8(kStatusFailed);
            return true;
        }
        writer.u8(kStatusOk);
        writer.u32(frame->size);
        writer.u64(frame->timestamp);
        writer.u32(frame->stride);
        writer.u32(frame->width);
        writer.u32(frame->height);
        return true;
    }
    bool decode(ByteReader& reader) {
        uint8_t status;
        if (!reader.readU8(status)) {
            return false;
        }
        if (status != kStatusOk) {
            frame.reset();
            return true;
        }
        FrameReport report;
        if (!reader.readU32(report.size) || !reader.readU64(report.timestamp) ||
            !reader.readU32(report.stride) || !reader.readU32(report.width) ||
            !reader.readU32(report.height)) {
            return false;
        }
        frame = report;
        return true;
    }
};

}  // namespace wire
