#pragma once

namespace media {

// What the CDM instance is allowed, handed to its Initialize. The daemon
// leaves every flag false.
struct CdmConfig {
    bool allowDistinctiveIdentifier = false;
    bool allowPersistentState = false;
    // Not passed on: the adapter never asks for hardware secure codecs.
    bool useHardwareSecureCodecs = false;
};

}  // namespace media
