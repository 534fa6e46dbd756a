#pragma once

#include <chrono>

namespace media {

// The host pauses this long before each Decrypt call. Nobody here knows why
// the CDM would need it; it is kept because the CDM may rely on it, having
// always had it. Zero only where the real CDM is not driven: tests, fuzzing
// and benchmarks that want it so.
constexpr std::chrono::nanoseconds kDefaultDecryptPause = std::chrono::milliseconds(5);

// How the host drives the CDM: what the instance is allowed, handed to its
// Initialize (the daemon leaves every flag false), and the host's own waits
// around its calls, which the daemon keeps at their defaults.
struct CdmConfig {
    bool allowDistinctiveIdentifier = false;
    bool allowPersistentState = false;
    // Not passed on: the adapter never asks for hardware secure codecs.
    bool useHardwareSecureCodecs = false;

    std::chrono::nanoseconds decryptPause = kDefaultDecryptPause;
};

}  // namespace media
