/*
 * Writes and reads the sample description that sample-carrying requests share. decode reports the
 * first missing header field and zero-pads the IV. It then reads the subsample table leniently: a
 * table that ends early keeps the entries already read and records in cut where it stopped, and
 * checking the table against the sample is left to the caller. encodedSize gives the byte count
 * encode produces.
 */
#include "protocol/SampleFields.h"

#include <algorithm>
#include <limits>

#include "protocol/Fields.h"
#include "protocol/Protocol.h"

namespace wire {

namespace {

// Two u32s, so 8 bytes per table entry.
constexpr size_t kSubsampleEntrySize =
    sizeof(SubsampleEntry::clearBytes) + sizeof(SubsampleEntry::cryptoBytes);

}  // namespace

bool SampleFields::encode(ByteWriter& writer) const {
    if (subsamples.size() > std::numeric_limits<uint16_t>::max()) {
        return false;
    }
    // The count sent is the number of entries held, not subsampleCount, so a table that was cut
    // re-encodes consistently.
    if (!writeFields(writer, size, pts, iv, static_cast<uint16_t>(subsamples.size()))) {
        return false;
    }
    for (const SubsampleEntry& entry : subsamples) {
        // Unsigned integer fields always report success, so the result is not checked.
        writeFields(writer, entry.clearBytes, entry.cryptoBytes);
    }
    return true;
}

// Each field at the width encode() writes it with.
uint64_t SampleFields::encodedSize(size_t ivSize, size_t entryCount) {
    return sizeof(SampleFields::size) + sizeof(SampleFields::pts) +
           ByteWriter::bytes16Size(ivSize) + sizeof(SampleFields::subsampleCount) +
           uint64_t{entryCount} * kSubsampleEntrySize;
}

std::optional<SampleFields::Field> SampleFields::decode(ByteReader& reader) {
    if (const auto missing =
            readFields(reader, tagged(Field::kSize, size), tagged(Field::kPts, pts))) {
        return missing;
    }
    const uint8_t* ivBytes;
    size_t ivLength;
    if (!reader.readBytes16(ivBytes, ivLength)) {
        return Field::kIv;
    }
    // An 8-byte IV becomes 16 bytes, the 8 sent first and then 8 zeros; a 20-byte IV stays at 20.
    iv.assign(std::max(ivLength, kMinIvSize), 0);
    std::copy(ivBytes, ivBytes + ivLength, iv.begin());
    if (!reader.readU16(subsampleCount)) {
        return Field::kSubsampleCount;
    }
    // Never reserve more entries than the message holds.
    subsamples.reserve(std::min<size_t>(subsampleCount, reader.remaining() / kSubsampleEntrySize));
    for (uint16_t i = 0; i < subsampleCount; ++i) {
        SubsampleEntry entry;
        // Two plain reads: this loop runs per entry of every frame.
        if (!reader.readU32(entry.clearBytes)) {
            // The loop breaks rather than failing, so decode still returns nullopt; a cut other
            // than kNone is the only sign that the table ended early.
            cut = Cut::kInClearBytes;
            break;
        }
        if (!reader.readU32(entry.cryptoBytes)) {
            cut = Cut::kInCryptoBytes;
            break;
        }
        subsamples.push_back(entry);
    }
    return std::nullopt;
}

}  // namespace wire
