#pragma once

#include <optional>

#include "protocol/ByteReader.h"
#include "protocol/ByteWriter.h"
#include "protocol/Fields.h"
#include "protocol/Protocol.h"

namespace wire {

// What the daemon answers for one sample it was asked to decrypt:
//   status u8 | on 1: size u32 | pts u64   (both echoed from the request)
struct SampleResult {
    uint32_t size = 0;
    uint64_t pts = 0;

    // Nothing stands for status 0.
    static void encode(ByteWriter& writer, const std::optional<SampleResult>& result) {
        writeOptional(writer, result,
                      [&](const SampleResult& r) { return writeFields(writer, r.size, r.pts); });
    }
    static bool decode(ByteReader& reader, std::optional<SampleResult>& result) {
        return readOptional(reader, result,
                            [&](SampleResult& r) { return readAll(reader, r.size, r.pts); });
    }
};

}  // namespace wire
