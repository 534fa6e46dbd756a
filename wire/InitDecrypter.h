#pragma once

#include "wire/Message.h"

namespace wire {

// InitDecrypter: opens a decrypter for a default key id and a PSSH.
//   request: default kid bytes16 | pssh bytes16
//   reply:   default kid bytes16 | license challenge bytes16
struct InitDecrypterRequest {
    static constexpr Command kCommand = Command::kInitDecrypter;
    enum class Field { kDefaultKid, kPssh };

    Bytes defaultKid;
    Bytes pssh;

    bool encode(ByteWriter& writer) const {
        return writer.bytes16(defaultKid) && writer.bytes16(pssh);
    }
    std::optional<Field> decode(ByteReader& reader) {
        if (!reader.readBytes16(defaultKid)) {
            return Field::kDefaultKid;
        }
        if (!reader.readBytes16(pssh)) {
            return Field::kPssh;
        }
        return std::nullopt;
    }
};

struct InitDecrypterReply {
    Bytes defaultKid;
    Bytes challenge;

    bool encode(ByteWriter& writer) const {
        return writer.bytes16(defaultKid) && writer.bytes16(challenge);
    }
    bool decode(ByteReader& reader) {
        return reader.readBytes16(defaultKid) && reader.readBytes16(challenge);
    }
};

}  // namespace wire
