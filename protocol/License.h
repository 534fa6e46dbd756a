#pragma once

#include "protocol/Fields.h"
#include "protocol/Message.h"

namespace wire {

// License: hands the license server's answer (a license or a renewal) to a
// decrypter. Answered only to a client that said Hello.
//   request: default kid bytes16 | license bytes16
//   reply:   status u8, 1 when the CDM took it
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

using LicenseReply = StatusReply;

}  // namespace wire
