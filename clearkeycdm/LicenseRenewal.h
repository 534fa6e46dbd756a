#pragma once

#include <cstdint>
#include <optional>

#include "cdm/ContentDecryptionModule.h"

// The renewal window of one session's license (CLEARKEY_CDM_RENEWAL=N), on
// the host's wall clock:
//
//   applied            applied + N              applied + 2N
//   |----- usable -----|-- renewal message ----->|-- expired
//   ^ license or renewal response applied: the window starts again
//
// The keys expire 2N after the license or the last renewal was applied,
// whenever the renewal message actually went out: so a host whose timers run
// late, or never, loses the keys at the same moment, found at the next
// decrypt.
class LicenseRenewal {
public:
    enum class Step { kNone, kSendRenewal, kExpire };

    // About one timer a second while the session is open, as the real CDM.
    static constexpr int64_t kMaxTimerDelayMs = 1000;

    LicenseRenewal(uint32_t intervalSeconds, cdm::Time appliedAt);

    // A renewal response was applied.
    void renewed(cdm::Time now);
    // What is due at `now`, and records it as done: the renewal message once
    // per window, then the expiry once. A window that has already ended
    // expires without a message.
    Step advance(cdm::Time now);
    // The expiry alone, for the check at each decrypt; true when it happened now.
    bool expireIfEnded(cdm::Time now);

    bool expired() const { return expired_; }
    // A renewal message went out and no response has come.
    bool awaitingResponse() const { return messageSent_ && !expired_; }
    cdm::Time expiry() const { return appliedAt_ + 2.0 * interval_; }
    // The delay for the next timer, at most kMaxTimerDelayMs, or nullopt once
    // the keys have expired and nothing is left to do.
    std::optional<int64_t> timerDelayMs(cdm::Time now) const;

private:
    cdm::Time renewalTime() const { return appliedAt_ + interval_; }

    double interval_;
    cdm::Time appliedAt_;
    bool messageSent_ = false;
    bool expired_ = false;
};
