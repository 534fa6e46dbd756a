#include "clearkeycdm/PsshParser.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "clearkeycdm/ContentKey.h"
#include "protocol/ByteReader.h"
#include "protocol/WidevineSystemId.h"

namespace {

using wire::ByteReader;

constexpr uint32_t kPsshType = 0x70737368;  // 'pssh'
constexpr size_t kSystemIdSize = 16;
constexpr size_t kKidSize = 16;

using SystemId = std::array<uint8_t, kSystemIdSize>;
// The W3C common system id, for key ids meant for any CDM.
constexpr SystemId kCommonSystemId = {0x10, 0x77, 0xEF, 0xEC, 0xC0, 0xB2, 0x4D, 0x02,
                                      0xAC, 0xE3, 0x3C, 0x1E, 0x52, 0xE2, 0xFB, 0x4B};

// The Widevine PSSH data protobuf: field 2 (bytes) is a key id.
constexpr uint64_t kWidevineKeyIdField = 2;

class KeyIdList {
public:
    void add(ByteView id) {
        if (id.size == 0 || id.size > kMaxKeyIdSize || ids_.size() >= kMaxInitDataKeyIds) {
            return;
        }
        Bytes bytes(id.data, id.data + id.size);
        if (std::find(ids_.begin(), ids_.end(), bytes) == ids_.end()) {
            ids_.push_back(std::move(bytes));
        }
    }

    std::vector<Bytes> take() { return std::move(ids_); }

private:
    std::vector<Bytes> ids_;
};

bool readView(ByteReader& reader, uint64_t count, ByteView& view) {
    const uint8_t* data = nullptr;
    if (!reader.readBytes(count, data)) {
        return false;
    }
    view = ByteView{data, static_cast<size_t>(count)};
    return true;
}

bool sameSystem(ByteView id, const SystemId& system) {
    return id.size == kSystemIdSize && std::memcmp(id.data, system.data(), kSystemIdSize) == 0;
}

// Base-128 varint, at most 10 bytes, the last of which may carry one bit.
bool readVarint(ByteReader& reader, uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
        uint8_t byte = 0;
        if (!reader.readU8(byte)) {
            return false;
        }
        if (i == 9 && byte > 1) {
            return false;
        }
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            return true;
        }
    }
    return false;
}

// Stops at the first malformed field; the ids read before it are kept.
void parseWidevineData(ByteReader reader, KeyIdList& ids) {
    while (reader.remaining() > 0) {
        uint64_t tag = 0;
        if (!readVarint(reader, tag) || (tag >> 3) == 0) {
            return;
        }
        const uint64_t field = tag >> 3;
        switch (tag & 7) {
            case 0: {  // varint
                uint64_t ignored = 0;
                if (!readVarint(reader, ignored)) {
                    return;
                }
                break;
            }
            case 1:  // fixed 64
                if (!reader.skip(8)) {
                    return;
                }
                break;
            case 2: {  // length-delimited
                uint64_t length = 0;
                ByteView bytes;
                if (!readVarint(reader, length) || !readView(reader, length, bytes)) {
                    return;
                }
                if (field == kWidevineKeyIdField) {
                    ids.add(bytes);
                }
                break;
            }
            case 5:  // fixed 32
                if (!reader.skip(4)) {
                    return;
                }
                break;
            default:  // groups (3, 4) are long obsolete; 6 and 7 do not exist
                return;
        }
    }
}

// One box's contents after size and type. Ids are only added once the whole
// box has parsed, so a box malformed inside its bounds contributes nothing
// from its header list.
void parsePsshBody(ByteReader body, KeyIdList& ids) {
    uint8_t version = 0;
    ByteView systemId;
    if (!body.readU8(version) || version > 1 || !body.skip(3) ||
        !readView(body, kSystemIdSize, systemId)) {
        return;
    }
    const bool forAny = sameSystem(systemId, kCommonSystemId);
    const bool forWidevine = sameSystem(systemId, widevine::kWidevineSystemId);

    ByteReader kids(nullptr, 0);
    if (version == 1) {
        uint32_t kidCount = 0;
        if (!body.readU32(kidCount) || kidCount > body.remaining() / kKidSize ||
            !body.readReader(uint64_t{kidCount} * kKidSize, kids)) {
            return;
        }
    }
    uint32_t dataSize = 0;
    ByteReader data(nullptr, 0);
    if (!body.readU32(dataSize) || !body.readReader(dataSize, data)) {
        return;
    }

    if (forAny || forWidevine) {
        ByteView kid;
        while (readView(kids, kKidSize, kid)) {
            ids.add(kid);
        }
    }
    if (forWidevine) {
        parseWidevineData(data, ids);
    }
}

}  // namespace

std::vector<Bytes> parsePsshKeyIds(ByteView initData) {
    KeyIdList ids;
    // A null pointer with a size (a broken caller) reads as nothing.
    ByteReader reader(initData.data, initData.valid() ? initData.size : 0);
    while (reader.remaining() > 0) {
        uint32_t size32 = 0;
        uint32_t type = 0;
        if (!reader.readU32(size32) || !reader.readU32(type)) {
            break;
        }
        uint64_t bodySize = 0;
        if (size32 == 1) {
            uint64_t size64 = 0;
            if (!reader.readU64(size64) || size64 < 16) {
                break;
            }
            bodySize = size64 - 16;
        } else if (size32 == 0) {
            bodySize = reader.remaining();
        } else {
            if (size32 < 8) {
                break;
            }
            bodySize = size32 - 8;
        }
        ByteReader body(nullptr, 0);
        if (!reader.readReader(bodySize, body)) {
            break;
        }
        if (type == kPsshType) {
            parsePsshBody(body, ids);
        }
    }
    return ids.take();
}
