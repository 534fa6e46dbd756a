#pragma once

#include "protocol/Fields.h"
#include "protocol/Message.h"

namespace wire {

// InitDecrypter: opens a decrypter for a default key id and a PSSH.
//   request: default kid bytes16 | pssh bytes16
//   reply:   default kid bytes16 | license challenge bytes16
struct InitDecrypterRequest {
    static constexpr Command kCommand = Command::kInitDecrypter;
    enum class Field { kDefaultKid, kPssh };

    Bytes defaultKid;
    Bytes pssh;

    bool encode(ByteWriter& writer) const { return writeFields(writer, defaultKid, pssh); }
    std::optional<Field> decode(ByteReader& reader) {
        return readFields(reader, tagged(Field::kDefaultKid, defaultKid),
                          tagged(Field::kPssh, pssh));
    }
};

struct InitDecrypterReply {
    Bytes defaultKid;
    Bytes challenge;

    bool encode(ByteWriter& writer) const { return writeFields(writer, defaultKid, challenge); }
    bool decode(ByteReader& reader) { return readAll(reader, defaultKid, challenge); }
};

}  // namespace wire
