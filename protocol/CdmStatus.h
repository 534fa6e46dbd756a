#pragma once

#include <cstdint>
#include <optional>

#include "protocol/ByteReader.h"
#include "protocol/ByteWriter.h"

namespace wire {

// Why the CDM gave no sample or picture, as `cdm::Status` numbers it. Only a
// client that said Hello gets it, as one byte after a status 0.
enum class CdmStatus : uint8_t {
    kSuccess = 0,
    kNeedMoreData = 1,  // no picture yet; none left at the end of a stream
    kNoKey = 2,         // the key is missing or has expired
    kInitializationError = 3,
    kDecryptError = 4,  // also: the sample's table or bounds were refused
    kDecodeError = 5,
    kDeferredInitialization = 6,
    // Not the CDM's: the daemon refused a sample whose scheme the CDM's
    // interface cannot be told ('cbcs' before version 10). Only a client of
    // revision 2, the first that can name a scheme, ever gets it.
    kSchemeRefused = 7,
};

// A status the CDM returned; one it does not define counts as a decrypt error.
inline CdmStatus cdmStatusOf(uint32_t status) {
    return status <= static_cast<uint32_t>(CdmStatus::kDeferredInitialization)
               ? static_cast<CdmStatus>(status)
               : CdmStatus::kDecryptError;
}

// Written only when there is one, so an older client's replies stay as they were.
inline void writeCdmStatus(ByteWriter& writer, const std::optional<CdmStatus>& status) {
    if (status) {
        writer.u8(static_cast<uint8_t>(*status));
    }
}

// Read when a byte is left: the reply itself says whether it carries one.
inline bool readCdmStatus(ByteReader& reader, std::optional<CdmStatus>& status) {
    uint8_t value;
    if (reader.remaining() == 0) {
        return true;
    }
    if (!reader.readU8(value)) {
        return false;
    }
    status = static_cast<CdmStatus>(value);
    return true;
}

}  // namespace wire
