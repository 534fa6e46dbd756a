#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/ByteReader.h"
#include "protocol/ByteWriter.h"
#include "protocol/Bytes.h"

namespace wire {

// One subsample: so many bytes in the clear, then so many encrypted.
struct SubsampleEntry {
    uint32_t clearBytes = 0;
    uint32_t cryptoBytes = 0;
};

// The fields that describe one encrypted sample, in the order every request
// that carries one sends them:
//
//   size u32 | pts u64 | iv bytes16 | count u16 | count × (clearBytes u32, cryptoBytes u32)
//
// Nothing here says whether the table fits the sample: that is the daemon's
// check, made once where the sample meets its region.
struct SampleFields {
    enum class Field { kSize, kPts, kIv, kSubsampleCount };
    // Where the table ended early, if it did. The entries read before stay.
    enum class Cut { kNone, kInClearBytes, kInCryptoBytes };

    uint32_t size = 0;
    uint64_t pts = 0;
    Bytes iv;
    // As the message said; encode() sends the number of entries instead.
    uint16_t subsampleCount = 0;
    // Shorter than subsampleCount when the message ended inside the table.
    std::vector<SubsampleEntry> subsamples;
    Cut cut = Cut::kNone;

    // False when the IV or the table does not fit its field.
    bool encode(ByteWriter& writer) const;
    // What encode() appends for an IV of ivSize bytes and a table of
    // entryCount entries; 64 bits so that no count wraps it.
    static uint64_t encodedSize(size_t ivSize, size_t entryCount);
    // The first missing field, if any. The IV comes out zero-padded to at
    // least kMinIvSize bytes, as the CDM expects; a table cut short is kept.
    std::optional<Field> decode(ByteReader& reader);
};

// Names a missing sample field in the Field enum of the request that carries
// the sample, which has the same four names.
template <typename RequestField>
RequestField requestField(SampleFields::Field field) {
    switch (field) {
        case SampleFields::Field::kSize:
            return RequestField::kSize;
        case SampleFields::Field::kPts:
            return RequestField::kPts;
        case SampleFields::Field::kIv:
            return RequestField::kIv;
        case SampleFields::Field::kSubsampleCount:
            break;
    }
    return RequestField::kSubsampleCount;
}

}  // namespace wire
