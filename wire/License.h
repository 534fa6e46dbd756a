#pragma once

#include "wire/Fields.h"
#include "wire/Message.h"

namespace wire {

// License: hands the license server's answer to a decrypter. Never answered.
//   request: default kid bytes16 | license bytes16
struct LicenseRequest {
    static constexpr Command kCommand = Command::kLicense;
    enum class Field { kDefaultKid, kLicense };

    Bytes defaultKid;
    Bytes license;

    bool encode(ByteWriter& writer) const { return writeFields(writer, defaultKid, license); }
    std::optional<Field> decode(ByteReader& reader) {
        return readFields(reader, tagged(Field::kDefaultKid, defaultKid),
                          tagged(Field::kLicense, license));
    }
};

}  // namespace wire
