#pragma once

#include "wire/Message.h"

namespace wire {

// License: hands the license server's answer to a decrypter. Never answered.
//   request: default kid bytes16 | license bytes16
struct LicenseRequest {
    static constexpr Command kCommand = Command::kLicense;
    enum class Field { kDefaultKid, kLicense };

    Bytes defaultKid;
    Bytes license;

    bool encode(ByteWriter& writer) const {
        return writer.bytes16(defaultKid) && writer.bytes16(license);
    }
    std::optional<Field> decode(ByteReader& reader) {
        if (!reader.readBytes16(defaultKid)) {
            return Field::kDefaultKid;
        }
        if (!reader.readBytes16(license)) {
            return Field::kLicense;
        }
        return std::nullopt;
    }
};

}  // namespace wire
