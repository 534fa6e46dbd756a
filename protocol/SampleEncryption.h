#pragma once

#include <cstdint>
#include <vector>

#include "protocol/ByteReader.h"
#include "protocol/ByteWriter.h"
#include "protocol/Bytes.h"

namespace wire {

// How one sample is protected, when it is not 'cenc' under the request's
// default key id. Only a client that agreed on revision 2 in Hello sends it;
// the daemon reads it from no one else.
//   scheme u8 | crypt blocks u8 | skip blocks u8 | key id bytes16 (empty: the default)
struct SampleEncryption {
    // As the CDM numbers its encryption schemes.
    enum class Scheme : uint8_t {
        kClear = 0,  // not encrypted: no key, no IV
        kCenc = 1,   // AES-CTR
        kCbcs = 2,   // AES-CBC, pattern of 16-byte blocks
    };

    Scheme scheme = Scheme::kCenc;
    // 'cbcs' only: so many blocks encrypted, then so many clear; 0:0 is
    // every whole block.
    uint8_t cryptBlocks = 0;
    uint8_t skipBlocks = 0;
    Bytes keyId;

    bool operator==(const SampleEncryption& other) const {
        return scheme == other.scheme && cryptBlocks == other.cryptBlocks &&
               skipBlocks == other.skipBlocks && keyId == other.keyId;
    }
    // 'cenc' under the default key id: what a sample without one means.
    bool isDefault() const { return *this == SampleEncryption{}; }

    bool encode(ByteWriter& writer) const;
    bool decode(ByteReader& reader);
};

// What follows a request's samples when any of them needs a SampleEncryption:
//   count u8 | count × SampleEncryption, one per sample, in order
// Absent when every sample is the default; the count then is zero.
struct SampleEncryptions {
    std::vector<SampleEncryption> samples;
    // The list was there but ended early or named a scheme not listed
    // above; it is then empty.
    bool broken = false;

    // Nothing is written when every one is the default.
    bool encode(ByteWriter& writer) const;
    // Reads what is left of the message, if anything.
    void decode(ByteReader& reader);
    // What encode() appends.
    uint64_t encodedSize() const;
    bool allDefault() const;
};

}  // namespace wire
