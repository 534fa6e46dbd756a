#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cdm/CdmAdapterClient.h"
#include "cdm/CdmConfig.h"
#include "cdm/CdmHostFaces.h"
#include "cdm/CdmInstance.h"
#include "cdm/CdmTimers.h"
#include "cdm/CdmWatchdog.h"
#include "cdm/ContentDecryptionModule.h"

namespace media {

// Hosts the CDM library: opens it, creates one instance of the newest
// interface version it accepts (11 only when it takes none of 10, 9, 8),
// forwards the daemon's calls to that instance, and implements the host
// callbacks, once for every version. The CDM reaches them through the face of
// its host version that GetCdmHost hands out.
class CdmAdapter : public std::enable_shared_from_this<CdmAdapter> {
public:
    // Loads the library; isLoaded() tells whether an instance exists.
    // With timers, the CDM's SetTimer calls go there; without, they are ignored.
    CdmAdapter(const std::string& keySystem,
               const std::string& cdmPath,
               const std::string& basePath,
               const CdmConfig& config,
               CdmAdapterClient* client,
               CdmTimers* timers = nullptr);
    virtual ~CdmAdapter();
    CdmAdapter(const CdmAdapter&) = delete;
    CdmAdapter& operator=(const CdmAdapter&) = delete;

    // True when the library is open and an instance was created and initialised.
    bool isLoaded() const { return library_ != nullptr; }
    const CdmConfig& config() const { return config_; }
    // The interface version of the instance; 0 without one.
    int interfaceVersion() const { return instance_ ? instance_->version() : 0; }
    // Whether the CDM's interface can be told this scheme (8 and 9 cannot
    // be told 'cbcs'); true without an instance, whose calls fail anyway.
    bool takesScheme(cdm::EncryptionScheme scheme) const {
        return instance_ == nullptr || instance_->takesScheme(scheme);
    }
    // What the library's GetCdmVersion says; empty without a library. Asked
    // only when called: a CDM sees the call only from clients that ask.
    std::string cdmVersion() const;

    // Ends the existing instance, if any, then loads again.
    virtual void LoadCdm(const std::string& cdmPath);

    // Later CDM events are dropped.
    void RemoveClient();

    // Forwarded to the instance. Without one, calls that return a status
    // answer kDeferredInitialization.
    void CreateSessionAndGenerateRequest(uint32_t promiseId,
                                         cdm::SessionType sessionType,
                                         cdm::InitDataType initDataType,
                                         const uint8_t* initData,
                                         uint32_t initDataSize);
    void UpdateSession(uint32_t promiseId,
                       const char* sessionId,
                       uint32_t sessionIdSize,
                       const uint8_t* response,
                       uint32_t responseSize);
    void CloseSession(uint32_t promiseId, const char* sessionId, uint32_t sessionIdSize);
    // Pauses first (CdmConfig::decryptPause); while it runs, every buffer the
    // CDM asks for is the block's buffer.
    cdm::Status Decrypt(const cdm::InputBuffer_2& encryptedBuffer,
                        cdm::DecryptedBlock* decryptedBlock);
    cdm::Status InitializeVideoDecoder(const cdm::VideoDecoderConfig& videoDecoderConfig);
    void DeinitializeDecoder(cdm::StreamType decoderType);
    cdm::Status DecryptAndDecodeFrame(const cdm::InputBuffer_2& encryptedBuffer,
                                      cdm::VideoFrame* videoFrame);
    void OnQueryOutputProtectionStatus(cdm::QueryResult result,
                                       uint32_t linkMask,
                                       uint32_t outputProtectionMask);
    void SetServerCertificate(uint32_t promiseId,
                              const uint8_t* serverCertificateData,
                              uint32_t serverCertificateDataSize);
    void LoadSession(uint32_t promiseId,
                     cdm::SessionType sessionType,
                     const char* sessionId,
                     uint32_t sessionIdSize);
    void RemoveSession(uint32_t promiseId, const char* sessionId, uint32_t sessionIdSize);
    void TimerExpired(void* context);
    cdm::Status InitializeAudioDecoder(const cdm::AudioDecoderConfig& audioDecoderConfig);
    void ResetDecoder(cdm::StreamType decoderType);
    cdm::Status DecryptAndDecodeSamples(const cdm::InputBuffer_2& encryptedBuffer,
                                        cdm::AudioFrames* audioFrames);
    void OnPlatformChallengeResponse(const cdm::PlatformChallengeResponse& response);

    // The host callbacks of every version, in their Host_8 forms where the
    // versions differ; each face converts to these. The CDM may call them from
    // threads of its own.
    cdm::Buffer* Allocate(uint32_t capacity);
    void SetTimer(int64_t delayMs, void* context);
    cdm::Time GetCurrentWallTime();
    void OnInitialized(bool success);
    // Interface 11: accepted, known or not, and kept nowhere.
    void ReportMetrics(cdm::MetricName metricName, uint64_t value);
    void OnResolveKeyStatusPromise(uint32_t promiseId, cdm::KeyStatus keyStatus);
    void OnResolveNewSessionPromise(uint32_t promiseId,
                                    const char* sessionId,
                                    uint32_t sessionIdSize);
    void OnResolvePromise(uint32_t promiseId);
    void OnRejectPromise(uint32_t promiseId,
                         cdm::Error error,
                         uint32_t systemCode,
                         const char* errorMessage,
                         uint32_t errorMessageSize);
    void OnSessionMessage(const char* sessionId,
                          uint32_t sessionIdSize,
                          cdm::MessageType messageType,
                          const char* message,
                          uint32_t messageSize,
                          const char* legacyDestinationUrl,
                          uint32_t legacyDestinationUrlLength);
    void OnSessionKeysChange(const char* sessionId,
                             uint32_t sessionIdSize,
                             bool hasAdditionalUsableKey,
                             const cdm::KeyInformation* keysInfo,
                             uint32_t keysInfoCount);
    void OnExpirationChange(const char* sessionId, uint32_t sessionIdSize, cdm::Time newExpiryTime);
    void OnSessionClosed(const char* sessionId, uint32_t sessionIdSize);
    void OnLegacySessionError(const char* sessionId,
                              uint32_t sessionIdLength,
                              cdm::Error error,
                              uint32_t systemCode,
                              const char* errorMessage,
                              uint32_t errorMessageLength);
    void SendPlatformChallenge(const char* serviceId,
                               uint32_t serviceIdSize,
                               const char* challenge,
                               uint32_t challengeSize);
    void EnableOutputProtection(uint32_t desiredProtectionMask);
    void QueryOutputProtectionStatus();
    void OnDeferredInitializationDone(cdm::StreamType streamType, cdm::Status decoderStatus);
    cdm::FileIO* CreateFileIO(cdm::FileIOClient* client);
    void RequestStorageId(uint32_t version);

    // This adapter's face for one host version.
    template <typename Host>
    Host* hostFace() {
        return hostFaces_.get<Host>();
    }
    // The same for a version known at run time, as GetCdmHost answers it.
    void* hostFace(int version) { return hostFaces_.find(version); }

private:
    // Brackets one call into the library; nothing without a watchdog.
    CdmWatchdog::Watch watch(CdmCall call) const {
        return config_.watchdog != nullptr ? config_.watchdog->watch(call) : CdmWatchdog::Watch();
    }
    void destroyInstance();
    void sendClientEvent(const CdmEvent& event);
    void sendClientMessage(const char* sessionId,
                           uint32_t sessionIdSize,
                           CDMMessageType type,
                           const uint8_t* data,
                           uint32_t dataSize,
                           uint32_t status);
    void log(const char* text);

    // The library is never closed: a CDM may leave threads or atexit handlers behind.
    void* library_ = nullptr;
    std::string basePath_;
    // Read without the callback mutex by Allocate and the log lines, which the
    // CDM may call from any thread.
    std::atomic<CdmAdapterClient*> client_;
    // Serialises event delivery to the client, and RemoveClient with it.
    std::mutex callbackMutex_;
    // Serialises Decrypt, DecryptAndDecodeFrame and DecryptAndDecodeSamples.
    std::mutex decryptMutex_;
    std::string keySystem_;
    CdmConfig config_;
    // Not owned; outlives the adapter. Null: SetTimer is ignored.
    CdmTimers* const timers_;
    // Set only while Decrypt holds the decrypt mutex; read by Allocate on the CDM's thread.
    std::atomic<cdm::Buffer*> presetBuffer_{nullptr};
    // Before the instance, so that they outlive it: the CDM may call back
    // while it is being destroyed. Adding a host version is adding it here.
    CdmHostFaces<CdmAdapter, cdm::Host_11, cdm::Host_10, cdm::Host_9, cdm::Host_8> hostFaces_{
        *this};
    // Whatever interface version the library gave.
    std::unique_ptr<CdmInstance> instance_;
};

// Handed to CreateCdmInstance: the adapter's host face for a version, or null.
void* GetCdmHost(int hostInterfaceVersion, void* userData);

}  // namespace media
