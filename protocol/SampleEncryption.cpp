/*
 * Encodes and decodes the per-sample protection entries and the optional list that trails a sample
 * request. The list writes nothing when every entry is the default. Its decode reads a count only
 * when bytes remain, so a request without the list decodes as an empty, unbroken list. encodedSize
 * follows encode's layout, so a caller can size a message before writing it.
 */
#include "protocol/SampleEncryption.h"

#include <algorithm>
#include <limits>

#include "protocol/Fields.h"

namespace wire {

bool SampleEncryption::encode(ByteWriter& writer) const {
    return writeFields(writer, static_cast<uint8_t>(scheme), cryptBlocks, skipBlocks, keyId);
}

bool SampleEncryption::decode(ByteReader& reader) {
    uint8_t value;
    if (!readAll(reader, value, cryptBlocks, skipBlocks, keyId) ||
        value > static_cast<uint8_t>(Scheme::kCbcs)) {
        return false;
    }
    scheme = static_cast<Scheme>(value);
    return true;
}

bool SampleEncryptions::allDefault() const {
    return std::all_of(samples.begin(), samples.end(),
                       [](const SampleEncryption& sample) { return sample.isDefault(); });
}

bool SampleEncryptions::encode(ByteWriter& writer) const {
    if (allDefault()) {
        return true;
    }
    if (samples.size() > std::numeric_limits<uint8_t>::max()) {
        return false;
    }
    writer.u8(static_cast<uint8_t>(samples.size()));
    return std::all_of(samples.begin(), samples.end(),
                       [&](const SampleEncryption& sample) { return sample.encode(writer); });
}

void SampleEncryptions::decode(ByteReader& reader) {
    uint8_t count;
    // No bytes left means the list is absent, which is not an error: samples stays empty and
    // broken stays false.
    if (reader.remaining() == 0 || !reader.readU8(count)) {
        return;
    }
    samples.resize(count);
    for (SampleEncryption& sample : samples) {
        if (!sample.decode(reader)) {
            // A partly read list is dropped whole, and broken is what tells it apart from an
            // absent one.
            samples.clear();
            broken = true;
            return;
        }
    }
}

uint64_t SampleEncryptions::encodedSize() const {
    if (allDefault()) {
        return 0;
    }
    // The count, then per entry scheme, pattern and the key id's bytes16.
    uint64_t size = 1;
    for (const SampleEncryption& sample : samples) {
        // The 3 is the scheme, crypt and skip bytes, each a u8.
        size += 3 + ByteWriter::bytes16Size(sample.keyId.size());
    }
    return size;
}

}  // namespace wire
