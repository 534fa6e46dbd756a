#pragma once

#include "protocol/Fields.h"
#include "protocol/Message.h"

namespace wire {

// The protocol revision this side speaks; 1 is the first with Hello, 2 lets
// samples say how they are protected (SampleEncryption).
constexpr uint16_t kProtocolRevision = 2;
constexpr uint16_t kRevisionSampleEncryption = 2;

// Hello: says the client speaks the protocol's later revisions, and asks
// which CDM the daemon hosts. Always answered by a daemon that knows it; an
// older daemon drops it silently (a client tells by what answers first, a
// Hello or an empty CheckKeys sent after it).
//   request: client revision u16
//   reply:   agreed revision u16, the lower of the two sides' | CDM interface
//            version u8 (0 before InitCdm)
//            | CDM version string bytes16 (empty before InitCdm)
struct HelloRequest {
    static constexpr Command kCommand = Command::kHello;
    enum class Field { kRevision };

    uint16_t revision = kProtocolRevision;

    bool encode(ByteWriter& writer) const { return writeFields(writer, revision); }
    std::optional<Field> decode(ByteReader& reader) {
        return readFields(reader, tagged(Field::kRevision, revision));
    }
};

struct HelloReply {
    uint16_t revision = kProtocolRevision;
    uint8_t interfaceVersion = 0;
    Bytes cdmVersion;

    bool encode(ByteWriter& writer) const {
        return writeFields(writer, revision, interfaceVersion, cdmVersion);
    }
    bool decode(ByteReader& reader) {
        return readAll(reader, revision, interfaceVersion, cdmVersion);
    }
};

}  // namespace wire
