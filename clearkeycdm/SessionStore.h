#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cdm/ContentDecryptionModule.h"
#include "clearkeycdm/ContentKey.h"
#include "clearkeycdm/LicenseRenewal.h"

// The open sessions of one CDM instance, the keys each holds and, with
// renewal on, each license's renewal window and whether a timer is pending
// for it. Every call is atomic under one mutex; callers copy what they need
// and call the host only after the call returns, so the lock is never held
// across a host call.
class SessionStore {
public:
    // The outcome of a license or renewal response for a session.
    struct KeyUpdate {
        enum class Result {
            kApplied,
            kUnknownSession,
            kExpired,      // the keys expired; the session stays without them
            kKeysNotHeld,  // a renewal response naming other keys or values
        };
        Result result = Result::kUnknownSession;
        std::vector<ContentKey> keys;         // all of the session's keys, when applied
        std::optional<int64_t> timerDelayMs;  // arm the session's timer
    };

    // What renewal asks of the CDM for one session.
    struct RenewalStep {
        std::string sessionId;
        LicenseRenewal::Step step = LicenseRenewal::Step::kNone;
        std::vector<ContentKey> keys;  // named by the message, or expired
        cdm::Time expiry = 0;
        std::optional<int64_t> timerDelayMs;  // arm the session's timer again
    };

    // renewalSeconds 0: licenses never need renewing.
    explicit SessionStore(uint32_t renewalSeconds = 0) : renewalSeconds_(renewalSeconds) {}

    // Opens a session under a fresh id: decimal, unique within the process.
    std::string open();

    // Applies a license (adds, or replaces by key id, keys) or, while a
    // renewal message is unanswered, a renewal response, which must name only
    // keys the session holds, with the same values. Either starts the renewal
    // window again at `now`. An unknown session is left as is.
    KeyUpdate addKeys(std::string_view sessionId,
                      const std::vector<ContentKey>& keys,
                      cdm::Time now = 0);

    // Forgets a session and its keys; false when it was not open.
    bool close(std::string_view sessionId);

    // The session's timer ran out; nullopt when the session is closed or has
    // no renewal window, and the timer is to be forgotten.
    std::optional<RenewalStep> timerExpired(std::string_view sessionId, cdm::Time now);

    // Expires every window that has ended by `now`: one kExpire step each.
    std::vector<RenewalStep> expireEnded(cdm::Time now);

    // A key with exactly this id, from whichever open session holds one that
    // has not expired.
    std::optional<AesKey> findKey(const uint8_t* keyId, size_t keyIdSize) const;

private:
    struct Session {
        std::vector<ContentKey> keys;
        // Set by the first license when renewal is on.
        std::optional<LicenseRenewal> renewal;
        // One timer at a time, however many licenses come.
        bool timerPending = false;
    };

    static bool holds(const Session& session, const std::vector<ContentKey>& keys);

    const uint32_t renewalSeconds_;
    mutable std::mutex mutex_;
    std::map<std::string, Session, std::less<>> sessions_;
};
