#pragma once

#include <cstdint>

#include "cdm/ContentDecryptionModule.h"

namespace media {

// The layers CdmHostFace is built from, one per way the host versions differ.
// They only convert arguments and forward to the adapter, which implements
// every callback once, in its Host_8 form.
namespace host_face {

// The callbacks every host version declares, in the same form.
template <typename Host, typename Adapter>
class Shared : public Host {
public:
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    cdm::Buffer* Allocate(uint32_t capacity) override { return adapter_.Allocate(capacity); }

    void SetTimer(int64_t delayMs, void* context) override { adapter_.SetTimer(delayMs, context); }

    cdm::Time GetCurrentWallTime() override { return adapter_.GetCurrentWallTime(); }

    void OnResolveNewSessionPromise(uint32_t promiseId,
                                    const char* sessionId,
                                    uint32_t sessionIdSize) override {
        adapter_.OnResolveNewSessionPromise(promiseId, sessionId, sessionIdSize);
    }

    void OnResolvePromise(uint32_t promiseId) override { adapter_.OnResolvePromise(promiseId); }

    void OnSessionKeysChange(const char* sessionId,
                             uint32_t sessionIdSize,
                             bool hasAdditionalUsableKey,
                             const cdm::KeyInformation* keysInfo,
                             uint32_t keysInfoCount) override {
        adapter_.OnSessionKeysChange(sessionId, sessionIdSize, hasAdditionalUsableKey, keysInfo,
                                     keysInfoCount);
    }

    void OnExpirationChange(const char* sessionId,
                            uint32_t sessionIdSize,
                            cdm::Time newExpiryTime) override {
        adapter_.OnExpirationChange(sessionId, sessionIdSize, newExpiryTime);
    }

    void OnSessionClosed(const char* sessionId, uint32_t sessionIdSize) override {
        adapter_.OnSessionClosed(sessionId, sessionIdSize);
    }

    void SendPlatformChallenge(const char* serviceId,
                               uint32_t serviceIdSize,
                               const char* challenge,
                               uint32_t challengeSize) override {
        adapter_.SendPlatformChallenge(serviceId, serviceIdSize, challenge, challengeSize);
    }

    void EnableOutputProtection(uint32_t desiredProtectionMask) override {
        adapter_.EnableOutputProtection(desiredProtectionMask);
    }

    void QueryOutputProtectionStatus() override { adapter_.QueryOutputProtectionStatus(); }

    void OnDeferredInitializationDone(cdm::StreamType streamType,
                                      cdm::Status decoderStatus) override {
        adapter_.OnDeferredInitializationDone(streamType, decoderStatus);
    }

    cdm::FileIO* CreateFileIO(cdm::FileIOClient* client) override {
        return adapter_.CreateFileIO(client);
    }

protected:
    explicit Shared(Adapter& adapter) : adapter_(adapter) {}
    ~Shared() override = default;

    Adapter& adapter_;
};

// Host_8 alone: promise errors as cdm::Error, a destination with every
// message, and legacy session errors.
template <typename Host, typename Adapter>
class Host8Only : public Shared<Host, Adapter> {
public:
    void OnRejectPromise(uint32_t promiseId,
                         cdm::Error error,
                         uint32_t systemCode,
                         const char* errorMessage,
                         uint32_t errorMessageSize) override {
        this->adapter_.OnRejectPromise(promiseId, error, systemCode, errorMessage,
                                       errorMessageSize);
    }

    void OnSessionMessage(const char* sessionId,
                          uint32_t sessionIdSize,
                          cdm::MessageType messageType,
                          const char* message,
                          uint32_t messageSize,
                          const char* legacyDestinationUrl,
                          uint32_t legacyDestinationUrlLength) override {
        this->adapter_.OnSessionMessage(sessionId, sessionIdSize, messageType, message, messageSize,
                                        legacyDestinationUrl, legacyDestinationUrlLength);
    }

    void OnLegacySessionError(const char* sessionId,
                              uint32_t sessionIdLength,
                              cdm::Error error,
                              uint32_t systemCode,
                              const char* errorMessage,
                              uint32_t errorMessageLength) override {
        this->adapter_.OnLegacySessionError(sessionId, sessionIdLength, error, systemCode,
                                            errorMessage, errorMessageLength);
    }

protected:
    using Shared<Host, Adapter>::Shared;
    ~Host8Only() override = default;
};

// Host_9 and later: promise rejections as cdm::Exception, messages without a
// destination, key status promises and storage ids.
template <typename Host, typename Adapter>
class SinceHost9 : public Shared<Host, Adapter> {
public:
    void OnResolveKeyStatusPromise(uint32_t promiseId, cdm::KeyStatus keyStatus) override {
        this->adapter_.OnResolveKeyStatusPromise(promiseId, keyStatus);
    }

    void OnRejectPromise(uint32_t promiseId,
                         cdm::Exception exception,
                         uint32_t systemCode,
                         const char* errorMessage,
                         uint32_t errorMessageSize) override {
        // Rejections are ignored whatever their reason, so the value goes
        // across as it is rather than mapped.
        this->adapter_.OnRejectPromise(promiseId, static_cast<cdm::Error>(exception), systemCode,
                                       errorMessage, errorMessageSize);
    }

    void OnSessionMessage(const char* sessionId,
                          uint32_t sessionIdSize,
                          cdm::MessageType messageType,
                          const char* message,
                          uint32_t messageSize) override {
        this->adapter_.OnSessionMessage(sessionId, sessionIdSize, messageType, message, messageSize,
                                        nullptr, 0);
    }

    void RequestStorageId(uint32_t version) override { this->adapter_.RequestStorageId(version); }

protected:
    using Shared<Host, Adapter>::Shared;
    ~SinceHost9() override = default;
};

// Host_10 and later: the instance's Initialize answers through OnInitialized.
template <typename Host, typename Adapter>
class SinceHost10 : public SinceHost9<Host, Adapter> {
public:
    void OnInitialized(bool success) override { this->adapter_.OnInitialized(success); }

protected:
    using SinceHost9<Host, Adapter>::SinceHost9;
    ~SinceHost10() override = default;
};

// Host_11 and later: metrics.
template <typename Host, typename Adapter>
class SinceHost11 : public SinceHost10<Host, Adapter> {
public:
    void ReportMetrics(cdm::MetricName metricName, uint64_t value) override {
        this->adapter_.ReportMetrics(metricName, value);
    }

protected:
    using SinceHost10<Host, Adapter>::SinceHost10;
    ~SinceHost11() override = default;
};

// The top layer of each host version: one specialisation a version, and a
// version without one does not compile.
template <typename Host, typename Adapter, int kVersion = Host::kVersion>
struct LayersOf;
template <typename Host, typename Adapter>
struct LayersOf<Host, Adapter, 8> {
    using Type = Host8Only<Host, Adapter>;
};
template <typename Host, typename Adapter>
struct LayersOf<Host, Adapter, 9> {
    using Type = SinceHost9<Host, Adapter>;
};
template <typename Host, typename Adapter>
struct LayersOf<Host, Adapter, 10> {
    using Type = SinceHost10<Host, Adapter>;
};
template <typename Host, typename Adapter>
struct LayersOf<Host, Adapter, 11> {
    using Type = SinceHost11<Host, Adapter>;
};

template <typename Host, typename Adapter>
using Layers = typename LayersOf<Host, Adapter>::Type;

}  // namespace host_face

// The cdm::Host_N that a CDM of version N calls back through: a view of the
// adapter, which serves every version. It holds no state of its own, so the
// CDM may call it from any thread; the adapter guards what it shares.
//
// Over the adapter's type only so that this header need not include the
// adapter's, which holds the faces.
template <typename Host, typename Adapter>
class CdmHostFace final : public host_face::Layers<Host, Adapter> {
public:
    explicit CdmHostFace(Adapter& adapter) : host_face::Layers<Host, Adapter>(adapter) {}
};

}  // namespace media
