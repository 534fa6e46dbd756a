#pragma once

#include <optional>

#include "protocol/Fields.h"
#include "protocol/Message.h"

namespace wire {

// NextMessage: the oldest CDM session message sent after a decrypter's first
// challenge (renewals, releases), for a client that said Hello. Always
// answered, also before InitCdm.
//   request: nothing
//   reply:   1 | default kid bytes16 | cdm::MessageType u8 | message bytes16
//            or 0 when nothing is queued
using NextMessageRequest = EmptyRequest<Command::kNextMessage>;

struct QueuedMessage {
    Bytes defaultKid;
    uint8_t type = 0;  // 0 request, 1 renewal, 2 release, 3 individualization
    Bytes body;
};

struct NextMessageReply {
    std::optional<QueuedMessage> message;

    bool encode(ByteWriter& writer) const {
        return writeOptional(writer, message, [&](const QueuedMessage& m) {
            return writeFields(writer, m.defaultKid, m.type, m.body);
        });
    }
    bool decode(ByteReader& reader) {
        return readOptional(reader, message, [&](QueuedMessage& m) {
            return readAll(reader, m.defaultKid, m.type, m.body);
        });
    }
};

}  // namespace wire
