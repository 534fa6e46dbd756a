#pragma once

#include <vector>

#include "protocol/Message.h"

namespace wire {

// CheckKeys: asks which key ids are usable.
//   request: key id bytes16, repeated to the end of the message
//   reply:   per key id asked: key id bytes16 | usable u8 (1 or 0)
struct CheckKeysRequest {
    static constexpr Command kCommand = Command::kCheckKeys;
    enum class Field {};

    std::vector<Bytes> keyIds;

    bool encode(ByteWriter& writer) const {
        for (const Bytes& keyId : keyIds) {
            if (!writer.bytes16(keyId)) {
                return false;
            }
        }
        return true;
    }
    // Never fails: an incomplete last key id is dropped.
    std::optional<Field> decode(ByteReader& reader) {
        Bytes keyId;
        while (reader.readBytes16(keyId)) {
            keyIds.push_back(std::move(keyId));
            keyId.clear();
        }
        return std::nullopt;
    }
};

struct KeyUsability {
    Bytes keyId;
    bool usable = false;
};

struct CheckKeysReply {
    std::vector<KeyUsability> keys;

    bool encode(ByteWriter& writer) const {
        for (const KeyUsability& key : keys) {
            if (!writer.bytes16(key.keyId)) {
                return false;
            }
            writer.u8(key.usable ? kStatusOk : kStatusFailed);
        }
        return true;
    }
    // Entries to the end of the reply; false when the last one is incomplete.
    bool decode(ByteReader& reader) {
        while (reader.remaining() != 0) {
            KeyUsability key;
            uint8_t flag;
            if (!reader.readBytes16(key.keyId) || !reader.readU8(flag)) {
                return false;
            }
            key.usable = flag == kStatusOk;
            keys.push_back(std::move(key));
        }
        return true;
    }
};

}  // namespace wire
