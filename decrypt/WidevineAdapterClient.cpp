#include "decrypt/WidevineAdapterClient.h"

#include <algorithm>
#include <iterator>

#include "base/Log.h"
#include "decrypt/WidevineDecrypter.h"

namespace {

constexpr const char* kKeySystem = "com.widevine.alpha";

// The event names of the log line, by CDMMessageType; other values are not logged.
constexpr const char* kEventTexts[] = {
    " Msg: kError",          " Msg: kSessionMessage",
    " Msg: kSessionExpired", " Msg: kSessionKeysChange",
    " Msg: kSessionClosed",  " Msg: kLegacySessionError",
};

const char* eventText(media::CDMMessageType type) {
    const auto index = static_cast<size_t>(type);
    return index < std::size(kEventTexts) ? kEventTexts[index] : nullptr;
}

}  // namespace

WidevineAdapterClient::WidevineAdapterClient(const std::string& cdmLibrary,
                                             const std::string& profileDirectory,
                                             uint8_t* outputMemory,
                                             uint32_t outputCapacity,
                                             media::CdmTimers* timers,
                                             const ClientFeatures* features,
                                             const media::CdmConfig& config)
    : outputBuffer_(outputMemory, outputCapacity), features_(features) {
    adapter_ = std::make_unique<media::CdmAdapter>(kKeySystem, cdmLibrary, profileDirectory, config,
                                                   this, timers);
    if (!adapter_->isLoaded()) {
        logging::out("Error: Could not initialize drm library!");
    }
}

WidevineAdapterClient::~WidevineAdapterClient() {
    {
        std::lock_guard<std::mutex> lock(decryptersMutex_);
        closing_ = true;
    }
    // Each decrypter closes its session; the CDM may report that at once.
    for (auto& decrypter : decrypters_) {
        decrypter.reset();
    }
    decrypters_.clear();
    adapter_.reset();
}

WidevineDecrypter* WidevineAdapterClient::addDecrypter(
    std::unique_ptr<WidevineDecrypter> decrypter) {
    std::lock_guard<std::mutex> lock(decryptersMutex_);
    decrypters_.push_back(std::move(decrypter));
    return decrypters_.back().get();
}

void WidevineAdapterClient::removeDecrypter(WidevineDecrypter* decrypter) {
    std::unique_ptr<WidevineDecrypter> removed;
    {
        std::lock_guard<std::mutex> lock(decryptersMutex_);
        auto it = std::find_if(decrypters_.begin(), decrypters_.end(),
                               [&](const auto& entry) { return entry.get() == decrypter; });
        if (it == decrypters_.end()) {
            return;
        }
        removed = std::move(*it);
        decrypters_.erase(it);
    }
    // Destroyed outside the lock: closing its session may report back at once.
}

WidevineDecrypter* WidevineAdapterClient::routeEvent(const std::string& sessionId) {
    if (decrypters_.empty()) {
        return nullptr;
    }
    // A new decrypter waits for the first event of its session to learn the session id.
    WidevineDecrypter* newest = decrypters_.back().get();
    if (newest->sessionId().empty()) {
        newest->setSessionId(sessionId);
        return newest;
    }
    for (auto it = decrypters_.rbegin(); it != decrypters_.rend(); ++it) {
        if ((*it)->sessionId() == sessionId) {
            return it->get();
        }
    }
    return nullptr;
}

void WidevineAdapterClient::OnCDMMessage(const char* session_id,
                                         uint32_t session_id_size,
                                         media::CDMMessageType type,
                                         const uint8_t* data,
                                         uint32_t data_size,
                                         uint32_t status) {
    OnCDMEvent(media::CdmEvent::of(session_id, session_id_size, type, data, data_size, status));
}

void WidevineAdapterClient::OnCDMEvent(const media::CdmEvent& event) {
    const std::string sessionId = event.sessionId != nullptr
                                      ? std::string(event.sessionId, event.sessionIdSize)
                                      : std::string();
    std::lock_guard<std::mutex> lock(decryptersMutex_);
    if (closing_) {
        return;
    }
    WidevineDecrypter* target = routeEvent(sessionId);
    if (target == nullptr) {
        logging::err("[CDMMessage] No valid decrypter available! (should not happen)");
        return;
    }
    const char* text = eventText(event.type);
    if (text == nullptr) {
        return;
    }
    logging::out("[CDMMessage] Session: ", sessionId, text, " DataSize: ", event.dataSize,
                 " Status: ", event.status);
    switch (event.type) {
        case media::kSessionMessage:
            target->addMessage(event.data, event.dataSize, static_cast<uint8_t>(event.messageType),
                               nextMessageSequence_++, clientSaidHello());
            break;
        case media::kSessionKeysChange:
            target->updateKeyStatus(
                event.dataSize != 0 ? Bytes(event.data, event.data + event.dataSize) : Bytes(),
                event.status, event.systemCode);
            break;
        case media::kSessionExpired:
            target->setExpiry(event.expiry);
            break;
        default:
            break;
    }
}

void WidevineAdapterClient::OnPromiseResolved(uint32_t promiseId) {
    promises_.settle(promiseId, true);
}

void WidevineAdapterClient::OnPromiseRejected(uint32_t promiseId) {
    promises_.settle(promiseId, false);
    std::lock_guard<std::mutex> lock(decryptersMutex_);
    // Only the newest decrypter can be waiting for a session: requests are
    // made one at a time, on the command thread.
    if (closing_ || decrypters_.empty()) {
        return;
    }
    WidevineDecrypter* newest = decrypters_.back().get();
    if (newest->sessionId().empty()) {
        newest->sessionRequestRejected(promiseId);
    }
}

void WidevineAdapterClient::CDMLog(const char* text) {
    logging::out("[CDM] ", text);
}

cdm::Buffer* WidevineAdapterClient::AllocateBuffer(uint32_t /*capacity*/) {
    return &outputBuffer_;
}
