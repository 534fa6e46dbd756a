/*
 * Keeps the open sessions, each with its keys, an optional LicenseRenewal and a timerPending flag,
 * in a map guarded by mutex_ that every method locks. addKeys applies a license, or a renewal
 * response when one is awaited, and reports whether the host should arm a timer. timerExpired then
 * moves the renewal on and supplies the next delay, while expireEnded sweeps every session at
 * decrypt time. findKey searches all unexpired sessions. Results carry copies of a session's keys
 * rather than references into the map.
 */
#include "clearkeycdm/SessionStore.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// Process-wide so that two instances (the host may build a new one before
// it destroys the old) never hand out the same id.
std::atomic<uint32_t> nextSessionNumber{1000};

}  // namespace

std::string SessionStore::open() {
    // The atomic counter makes ids unique without the mutex, so the lock covers only the map
    // insert.
    std::string id = std::to_string(nextSessionNumber.fetch_add(1));
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.emplace(id, Session{});
    return id;
}

// Every given key must match a held key by both id and bytes; an empty list passes.
bool SessionStore::holds(const Session& session, const std::vector<ContentKey>& keys) {
    return std::all_of(keys.begin(), keys.end(), [&](const ContentKey& key) {
        return std::any_of(session.keys.begin(), session.keys.end(), [&](const ContentKey& held) {
            return held.keyId == key.keyId && held.key == key.key;
        });
    });
}

SessionStore::KeyUpdate SessionStore::addKeys(std::string_view sessionId,
                                              const std::vector<ContentKey>& keys,
                                              cdm::Time now) {
    using Result = KeyUpdate::Result;
    KeyUpdate update;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sessions_.find(sessionId);
    if (found == sessions_.end()) {
        // An unknown session returns the default-constructed update.
        return update;
    }
    Session& session = found->second;
    // Once the keys have expired, no license or renewal can revive the session.
    if (session.renewal && session.renewal->expired()) {
        update.result = Result::kExpired;
        return update;
    }
    if (session.renewal && session.renewal->awaitingResponse()) {
        // A renewal extends the license it renews; it cannot change it.
        if (!holds(session, keys)) {
            update.result = Result::kKeysNotHeld;
            return update;
        }
        // A renewal that matched starts a new window from now, which also clears messageSent_.
        session.renewal->renewed(now);
    } else {
        // For a first license or an update, a key with a known id replaces the held bytes, and a
        // new id is appended.
        for (const ContentKey& key : keys) {
            auto same = std::find_if(session.keys.begin(), session.keys.end(),
                                     [&](const ContentKey& k) { return k.keyId == key.keyId; });
            if (same != session.keys.end()) {
                same->key = key.key;
            } else {
                session.keys.push_back(key);
            }
        }
        if (renewalSeconds_ > 0) {
            // Each applied license starts a fresh window, replacing any earlier renewal state.
            session.renewal.emplace(renewalSeconds_, now);
        }
    }
    // timerPending keeps one timer chain per session: only the first applied license arms one, and
    // later ones rely on the running chain.
    if (session.renewal && !session.timerPending) {
        session.timerPending = true;
        update.timerDelayMs = session.renewal->timerDelayMs(now);
    }
    update.result = Result::kApplied;
    update.keys = session.keys;
    return update;
}

bool SessionStore::close(std::string_view sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto session = sessions_.find(sessionId);
    if (session == sessions_.end()) {
        return false;
    }
    sessions_.erase(session);
    return true;
}

std::optional<SessionStore::RenewalStep> SessionStore::timerExpired(std::string_view sessionId,
                                                                    cdm::Time now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sessions_.find(sessionId);
    // Without a pending timer this one is not ours, or came twice: arming
    // another would leave two running.
    if (found == sessions_.end() || !found->second.renewal || !found->second.timerPending) {
        return std::nullopt;
    }
    Session& session = found->second;
    RenewalStep step;
    step.sessionId = found->first;
    // advance records what it returns, so the renewal message or the expiry is reported only once.
    step.step = session.renewal->advance(now);
    if (step.step != LicenseRenewal::Step::kNone) {
        step.keys = session.keys;
    }
    step.expiry = session.renewal->expiry();
    step.timerDelayMs = session.renewal->timerDelayMs(now);
    // No delay means the keys expired: the chain stops and later ticks for this session are
    // ignored.
    session.timerPending = step.timerDelayMs.has_value();
    return step;
}

std::vector<SessionStore::RenewalStep> SessionStore::expireEnded(cdm::Time now) {
    std::vector<RenewalStep> steps;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, session] : sessions_) {
        // expireIfEnded is true only on the transition, so each session is reported once.
        if (!session.renewal || !session.renewal->expireIfEnded(now)) {
            continue;
        }
        RenewalStep step;
        step.sessionId = id;
        step.step = LicenseRenewal::Step::kExpire;
        step.keys = session.keys;
        step.expiry = session.renewal->expiry();
        steps.push_back(std::move(step));
    }
    return steps;
}

// Returns the first match in map order across sessions, skipping expired ones. A zero keyIdSize
// matches only keys with an empty id, and memcmp is not called.
std::optional<AesKey> SessionStore::findKey(const uint8_t* keyId, size_t keyIdSize) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, session] : sessions_) {
        if (session.renewal && session.renewal->expired()) {
            continue;
        }
        for (const ContentKey& key : session.keys) {
            if (key.keyId.size() == keyIdSize &&
                (keyIdSize == 0 || std::memcmp(key.keyId.data(), keyId, keyIdSize) == 0)) {
                return key.key;
            }
        }
    }
    return std::nullopt;
}
