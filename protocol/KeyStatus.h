#pragma once

#include <optional>
#include <vector>

#include "protocol/Fields.h"
#include "protocol/Message.h"

namespace wire {

// KeyStatus: what the CDM last reported about a decrypter's keys.
//   request: default kid bytes16
//   reply:   1 | expiry u64 (ms since the epoch, 0 for none) | key count u16
//            | per key: key id bytes16, cdm::KeyStatus u8, system code u32
//            or 0 when no decrypter has that default key id
struct KeyStatusRequest {
    static constexpr Command kCommand = Command::kKeyStatus;
    enum class Field { kDefaultKid };

    Bytes defaultKid;

    bool encode(ByteWriter& writer) const { return writeFields(writer, defaultKid); }
    std::optional<Field> decode(ByteReader& reader) {
        return readFields(reader, tagged(Field::kDefaultKid, defaultKid));
    }
};

struct KeyReport {
    Bytes keyId;
    uint8_t status = 0;
    uint32_t systemCode = 0;
};

struct KeyStatusReport {
    uint64_t expiryMs = 0;
    std::vector<KeyReport> keys;
};

struct KeyStatusReply {
    // An empty key id bytes16, the status and the system code.
    static constexpr size_t kMinKeySize = 2 + 1 + 4;

    std::optional<KeyStatusReport> report;

    bool encode(ByteWriter& writer) const {
        return writeOptional(writer, report, [&](const KeyStatusReport& r) {
            if (r.keys.size() > UINT16_MAX ||
                !writeFields(writer, r.expiryMs, static_cast<uint16_t>(r.keys.size()))) {
                return false;
            }
            for (const KeyReport& key : r.keys) {
                if (!writeFields(writer, key.keyId, key.status, key.systemCode)) {
                    return false;
                }
            }
            return true;
        });
    }
    bool decode(ByteReader& reader) {
        return readOptional(reader, report, [&](KeyStatusReport& r) {
            uint16_t count;
            // Each key takes at least kMinKeySize bytes: a count the reply
            // cannot hold is refused before anything is allocated for it.
            if (!readAll(reader, r.expiryMs, count) || count > reader.remaining() / kMinKeySize) {
                return false;
            }
            r.keys.resize(count);
            for (KeyReport& key : r.keys) {
                if (!readAll(reader, key.keyId, key.status, key.systemCode)) {
                    return false;
                }
            }
            return true;
        });
    }
};

}  // namespace wire
