#pragma once

#include <chrono>

namespace media {

class CdmWatchdog;

// The host pauses this long before each Decrypt call. Nobody here knows why
// the CDM would need it; it is kept because the CDM may rely on it, having
// always had it. Zero only where the real CDM is not driven: tests, fuzzing
// and benchmarks that want it so.
constexpr std::chrono::nanoseconds kDefaultDecryptPause = std::chrono::milliseconds(5);

// A client that did not say Hello has its license challenge looked for in
// steps of this length, the first look after one step, as it always has had.
constexpr std::chrono::nanoseconds kDefaultChallengePollStep = std::chrono::milliseconds(25);

// How the host drives the CDM: what the instance is allowed, handed to its
// Initialize (the daemon leaves every flag false), the host's own waits
// around its calls, which the daemon keeps at their defaults, and the watch
// over those calls.
struct CdmConfig {
    bool allowDistinctiveIdentifier = false;
    bool allowPersistentState = false;
    // Not passed on: the adapter never asks for hardware secure codecs.
    bool useHardwareSecureCodecs = false;

    std::chrono::nanoseconds decryptPause = kDefaultDecryptPause;
    // Read by the decrypters. Zero: every client's challenge is waited for
    // as a Hello client's is, for a harness that must not sleep.
    std::chrono::nanoseconds challengePollStep = kDefaultChallengePollStep;

    // Not owned; outlives every adapter. Null (the default): no call into the
    // CDM is watched.
    CdmWatchdog* watchdog = nullptr;
};

}  // namespace media
