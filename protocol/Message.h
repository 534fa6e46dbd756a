#pragma once

#include <cstdint>
#include <optional>

#include "protocol/ByteReader.h"
#include "protocol/ByteWriter.h"
#include "protocol/Bytes.h"
#include "protocol/Fields.h"
#include "protocol/Protocol.h"

// Framing shared by every command. A request is
//
//   request id u16 | command code u8 | the command's fields
//
// and a reply starts with the request id it answers. Each command's request
// and reply are types of their own (one header per command) with
//   bool encode(ByteWriter&) const;   false when a field does not fit
// and, for requests, the command code as kCommand and
//   std::optional<Field> decode(ByteReader&);   the first missing field
// or, for replies,
//   bool decode(ByteReader&);   false when the reply is malformed
namespace wire {

struct RequestHeader {
    uint16_t id = 0;
    uint8_t code = 0;

    // Nothing when the message is shorter than a header.
    static std::optional<RequestHeader> decode(ByteReader& reader) {
        RequestHeader header;
        if (!readAll(reader, header.id, header.code)) {
            return std::nullopt;
        }
        return header;
    }
};

// The header fields, then the body's. Nothing when a field does not fit its encoding.
template <typename Body, typename... Header>
std::optional<Bytes> encodeMessage(const Body& body, const Header&... header) {
    Bytes message;
    ByteWriter writer(message);
    if (!writeFields(writer, header...) || !body.encode(writer)) {
        return std::nullopt;
    }
    return message;
}

template <typename Request>
std::optional<Bytes> encodeRequest(uint16_t id, const Request& request) {
    return encodeMessage(request, id, static_cast<uint8_t>(Request::kCommand));
}

template <typename Reply>
std::optional<Bytes> encodeReply(uint16_t id, const Reply& reply) {
    return encodeMessage(reply, id);
}

// The request id a reply answers; nothing when the reply is too short.
inline std::optional<uint16_t> decodeReplyId(ByteReader& reader) {
    uint16_t id;
    if (!reader.readU16(id)) {
        return std::nullopt;
    }
    return id;
}

// A request that is its header alone; bytes after the header are ignored.
template <Command kCode>
struct EmptyRequest {
    static constexpr Command kCommand = kCode;
    enum class Field {};

    bool encode(ByteWriter&) const { return true; }
    std::optional<Field> decode(ByteReader&) { return std::nullopt; }
};

// A reply that is the request id alone.
struct EmptyReply {
    bool encode(ByteWriter&) const { return true; }
    bool decode(ByteReader&) { return true; }
};

// A reply that is one status: kStatusOk when done, kStatusFailed when not.
struct StatusReply {
    bool ok = false;

    bool encode(ByteWriter& writer) const {
        writer.u8(ok ? kStatusOk : kStatusFailed);
        return true;
    }
    bool decode(ByteReader& reader) {
        uint8_t status;
        if (!reader.readU8(status)) {
            return false;
        }
        ok = status == kStatusOk;
        return true;
    }
};

// The answer to a request too malformed to handle, where its command answers
// malformed requests at all: the request id, then status 0.
struct FailureReply {
    bool encode(ByteWriter& writer) const {
        writer.u8(kStatusFailed);
        return true;
    }
};

}  // namespace wire
