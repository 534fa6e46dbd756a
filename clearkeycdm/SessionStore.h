#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clearkeycdm/ContentKey.h"

// The open sessions of one CDM instance and the keys each holds. Every call
// is atomic under one mutex; callers copy what they need and call the host
// only after the call returns, so the lock is never held across a host call.
class SessionStore {
public:
    // Opens a session under a fresh id: decimal, unique within the process.
    std::string open();

    // Adds (or replaces, by key id) keys in an open session and returns all
    // of the session's keys; nullopt for an unknown session, which is left as is.
    std::optional<std::vector<ContentKey>> addKeys(std::string_view sessionId,
                                                   const std::vector<ContentKey>& keys);

    // Forgets a session and its keys; false when it was not open.
    bool close(std::string_view sessionId);

    // A key with exactly this id, from whichever open session holds one.
    std::optional<AesKey> findKey(const uint8_t* keyId, size_t keyIdSize) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<ContentKey>, std::less<>> sessions_;
};
