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
    std::string id = std::to_string(nextSessionNumber.fetch_add(1));
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.emplace(id, std::vector<ContentKey>{});
    return id;
}

std::optional<std::vector<ContentKey>> SessionStore::addKeys(std::string_view sessionId,
                                                             const std::vector<ContentKey>& keys) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto session = sessions_.find(sessionId);
    if (session == sessions_.end())
        return std::nullopt;
    std::vector<ContentKey>& held = session->second;
    for (const ContentKey& key : keys) {
        auto same = std::find_if(held.begin(), held.end(),
                                 [&](const ContentKey& k) { return k.keyId == key.keyId; });
        if (same != held.end())
            same->key = key.key;
        else
            held.push_back(key);
    }
    return held;
}

bool SessionStore::close(std::string_view sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto session = sessions_.find(sessionId);
    if (session == sessions_.end())
        return false;
    sessions_.erase(session);
    return true;
}

std::optional<AesKey> SessionStore::findKey(const uint8_t* keyId, size_t keyIdSize) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, keys] : sessions_) {
        for (const ContentKey& key : keys) {
            if (key.keyId.size() == keyIdSize &&
                (keyIdSize == 0 || std::memcmp(key.keyId.data(), keyId, keyIdSize) == 0))
                return key.key;
        }
    }
    return std::nullopt;
}
