#pragma once

#include <optional>
#include <vector>

#include "wire/Fields.h"
#include "wire/Message.h"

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
    std::optional<KeyStatusReport> report;

    bool encode(ByteWriter& writer) const {
        writer.u8(report ? kStatusOk : kStatusFailed);
        if (!report) {
            return true;
        }
        if (report->keys.size() > UINT16_MAX ||
            !writeFields(writer, report->expiryMs, static_cast<uint16_t>(report->keys.size()))) {
            return false;
        }
        for (const KeyReport& key : report->keys) {
            if (!writeFields(writer, key.keyId, key.status, key.systemCode)) {
                return false;
            }
        }
        return true;
    }
    bool decode(ByteReader& reader) {
        uint8_t found;
        uint16_t count;
        KeyStatusReport decoded;
        if (!reader.readU8(found)) {
            return false;
        }
        report.reset();
        if (found != kStatusOk) {
            return true;
        }
        if (!readAll(reader, decoded.expiryMs, count)) {
            return false;
        }
        for (uint16_t i = 0; i < count; ++i) {
            KeyReport key;
            if (!readAll(reader, key.keyId, key.status, key.systemCode)) {
                return false;
            }
            decoded.keys.push_back(std::move(key));
        }
        report = std::move(decoded);
        return true;
    }
};

}  // namespace wire
