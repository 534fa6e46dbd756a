#pragma once

#include <optional>

#include "protocol/Bytes.h"
#include "protocol/Message.h"

// Where a handler's replies go: the one client connection, or a test's list.
class ReplySink {
public:
    virtual ~ReplySink() = default;

    virtual void send(const Bytes& reply) = 0;

    // Encodes and sends; a reply that cannot be encoded is not sent.
    template <typename Reply>
    void reply(uint16_t requestId, const Reply& reply) {
        if (const std::optional<Bytes> message = wire::encodeReply(requestId, reply)) {
            send(*message);
        }
    }
};
