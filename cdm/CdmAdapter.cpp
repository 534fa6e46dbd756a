#include "cdm/CdmAdapter.h"

#include <dlfcn.h>
#include <errno.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <type_traits>

#include "cdm/CdmFileIoImpl.h"

namespace media {

namespace {

// Every Decrypt costs this pause before it takes the decrypt mutex.
constexpr long kDecryptPauseNs = 5'000'000;

// Server certificates outside these sizes never reach the CDM.
constexpr uint32_t kMinServerCertificateSize = 128;
constexpr uint32_t kMaxServerCertificateSize = 16384;

// The key log line's buffer; key ids up to this many bytes are shown whole.
constexpr size_t kKeyLogLineSize = 132;
constexpr uint32_t kMaxLoggedKeyIdBytes = 40;

constexpr int kNewestVersionFirst[] = {cdm::ContentDecryptionModule_10::kVersion,
                                       cdm::ContentDecryptionModule_9::kVersion,
                                       cdm::ContentDecryptionModule_8::kVersion};

void pauseBeforeDecrypt() {
    timespec remaining{0, kDecryptPauseNs};
    while (::nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

template <typename Instance>
constexpr bool kIsVersion10 = std::is_same_v<Instance, cdm::ContentDecryptionModule_10*>;

// Version 10 takes its own layouts; only 'cenc' is ever used.
cdm::InputBuffer_2 toVersion10(const cdm::InputBuffer& in) {
    cdm::InputBuffer_2 out{};
    out.data = in.data;
    out.data_size = in.data_size;
    out.encryption_scheme = cdm::EncryptionScheme::kCenc;
    out.key_id = in.key_id;
    out.key_id_size = in.key_id_size;
    out.iv = in.iv;
    out.iv_size = in.iv_size;
    out.subsamples = in.subsamples;
    out.num_subsamples = in.num_subsamples;
    out.pattern = {0, 0};
    out.timestamp = in.timestamp;
    return out;
}

cdm::VideoDecoderConfig_2 toVersion10(const cdm::VideoDecoderConfig& in) {
    cdm::VideoDecoderConfig_2 out{};
    out.codec = in.codec;
    out.profile = in.profile;
    out.format = in.format;
    // The decoder takes its size from the stream.
    out.coded_size = {0, 0};
    out.extra_data = in.extra_data;
    out.extra_data_size = in.extra_data_size;
    out.encryption_scheme = cdm::EncryptionScheme::kCenc;
    return out;
}

cdm::AudioDecoderConfig_2 toVersion10(const cdm::AudioDecoderConfig& in) {
    cdm::AudioDecoderConfig_2 out{};
    out.codec = in.codec;
    out.channel_count = in.channel_count;
    out.bits_per_channel = in.bits_per_channel;
    out.samples_per_second = in.samples_per_second;
    out.extra_data = in.extra_data;
    out.extra_data_size = in.extra_data_size;
    out.encryption_scheme = cdm::EncryptionScheme::kCenc;
    return out;
}

// The caller's structure for versions 8 and 9, the converted one for 10.
template <typename Instance, typename Structure>
decltype(auto) forInstance(const Structure& in) {
    if constexpr (kIsVersion10<Instance>) {
        return toVersion10(in);
    } else {
        return (in);
    }
}

}  // namespace

CdmAdapter::CdmAdapter(const std::string& keySystem,
                       const std::string& cdmPath,
                       const std::string& basePath,
                       const CdmConfig& config,
                       CdmAdapterClient* client)
    : basePath_(basePath), client_(client), keySystem_(keySystem), config_(config) {
    LoadCdm(cdmPath);
}

CdmAdapter::~CdmAdapter() {
    const bool hadInstance = cdm8_ != nullptr || cdm9_ != nullptr || cdm10_ != nullptr;
    destroyInstance();
    if (hadInstance && library_ != nullptr) {
        auto deinitialize =
            reinterpret_cast<DeinitializeCdmModuleFunc>(::dlsym(library_, "DeinitializeCdmModule"));
        if (deinitialize != nullptr) {
            deinitialize();
        }
    }
}

void CdmAdapter::destroyInstance() {
    if (cdm8_ != nullptr) {
        cdm8_->Destroy();
        cdm8_ = nullptr;
    } else if (cdm9_ != nullptr) {
        cdm9_->Destroy();
        cdm9_ = nullptr;
    } else if (cdm10_ != nullptr) {
        cdm10_->Destroy();
        cdm10_ = nullptr;
    }
}

void CdmAdapter::LoadCdm(const std::string& cdmPath) {
    if (cdm8_ != nullptr || cdm9_ != nullptr || cdm10_ != nullptr) {
        destroyInstance();
        library_ = nullptr;
    }

    void* library = ::dlopen(cdmPath.c_str(), RTLD_LAZY);
    if (library == nullptr) {
        return;
    }
    // A library built against the published interface exports only the
    // versioned name.
    auto initialize =
        reinterpret_cast<InitializeCdmModuleFunc>(::dlsym(library, "InitializeCdmModule"));
    if (initialize == nullptr) {
        initialize =
            reinterpret_cast<InitializeCdmModuleFunc>(::dlsym(library, "InitializeCdmModule_4"));
    }
    if (initialize != nullptr) {
        initialize();
    }
    auto create = reinterpret_cast<CreateCdmInstanceFunc>(::dlsym(library, "CreateCdmInstance"));
    if (create == nullptr) {
        return;
    }

    for (int version : kNewestVersionFirst) {
        void* instance = create(version, keySystem_.data(),
                                static_cast<uint32_t>(keySystem_.size()), GetCdmHost, this);
        if (instance == nullptr) {
            continue;
        }
        switch (version) {
            case cdm::ContentDecryptionModule_10::kVersion:
                cdm10_ = static_cast<cdm::ContentDecryptionModule_10*>(instance);
                break;
            case cdm::ContentDecryptionModule_9::kVersion:
                cdm9_ = static_cast<cdm::ContentDecryptionModule_9*>(instance);
                break;
            default:
                cdm8_ = static_cast<cdm::ContentDecryptionModule_8*>(instance);
                break;
        }
        break;
    }

    // The library is usable once an instance exists; Initialize's outcome is
    // not awaited (version 10 reports it through OnInitialized, which is only logged).
    library_ = library;
    if (cdm8_ != nullptr) {
        cdm8_->Initialize(config_.allowDistinctiveIdentifier, config_.allowPersistentState);
    } else if (cdm9_ != nullptr) {
        cdm9_->Initialize(config_.allowDistinctiveIdentifier, config_.allowPersistentState);
    } else if (cdm10_ != nullptr) {
        cdm10_->Initialize(config_.allowDistinctiveIdentifier, config_.allowPersistentState, false);
    } else {
        library_ = nullptr;
    }
}

void CdmAdapter::RemoveClient() {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    client_ = nullptr;
}

template <typename Call>
bool CdmAdapter::withInstance(Call&& call) {
    if (cdm8_ != nullptr) {
        call(cdm8_);
    } else if (cdm9_ != nullptr) {
        call(cdm9_);
    } else if (cdm10_ != nullptr) {
        call(cdm10_);
    } else {
        return false;
    }
    return true;
}

// Forwarding -----------------------------------------------------------------

void CdmAdapter::CreateSessionAndGenerateRequest(uint32_t promiseId,
                                                 cdm::SessionType sessionType,
                                                 cdm::InitDataType initDataType,
                                                 const uint8_t* initData,
                                                 uint32_t initDataSize) {
    withInstance([&](auto* instance) {
        instance->CreateSessionAndGenerateRequest(promiseId, sessionType, initDataType, initData,
                                                  initDataSize);
    });
}

void CdmAdapter::UpdateSession(uint32_t promiseId,
                               const char* sessionId,
                               uint32_t sessionIdSize,
                               const uint8_t* response,
                               uint32_t responseSize) {
    withInstance([&](auto* instance) {
        instance->UpdateSession(promiseId, sessionId, sessionIdSize, response, responseSize);
    });
}

void CdmAdapter::CloseSession(uint32_t promiseId, const char* sessionId, uint32_t sessionIdSize) {
    withInstance(
        [&](auto* instance) { instance->CloseSession(promiseId, sessionId, sessionIdSize); });
}

cdm::Status CdmAdapter::Decrypt(const cdm::InputBuffer& encryptedBuffer,
                                cdm::DecryptedBlock* decryptedBlock) {
    if (cdm8_ == nullptr && cdm9_ == nullptr && cdm10_ == nullptr) {
        return cdm::kDeferredInitialization;
    }
    pauseBeforeDecrypt();
    std::lock_guard<std::mutex> lock(decryptMutex_);
    // The CDM's buffer requests during this call are answered with the
    // caller's buffer, so the clear bytes land where the caller wants them.
    presetBuffer_ = decryptedBlock->DecryptedBuffer();
    cdm::Status status = cdm::kDeferredInitialization;
    withInstance([&](auto* instance) {
        status =
            instance->Decrypt(forInstance<decltype(instance)>(encryptedBuffer), decryptedBlock);
    });
    presetBuffer_ = nullptr;
    return status;
}

cdm::Status CdmAdapter::InitializeVideoDecoder(const cdm::VideoDecoderConfig& videoDecoderConfig) {
    cdm::Status status = cdm::kDeferredInitialization;
    withInstance([&](auto* instance) {
        status =
            instance->InitializeVideoDecoder(forInstance<decltype(instance)>(videoDecoderConfig));
    });
    return status;
}

void CdmAdapter::DeinitializeDecoder(cdm::StreamType decoderType) {
    withInstance([&](auto* instance) { instance->DeinitializeDecoder(decoderType); });
}

cdm::Status CdmAdapter::DecryptAndDecodeFrame(const cdm::InputBuffer& encryptedBuffer,
                                              cdm::VideoFrame* videoFrame) {
    std::lock_guard<std::mutex> lock(decryptMutex_);
    cdm::Status status = cdm::kDeferredInitialization;
    withInstance([&](auto* instance) {
        status = instance->DecryptAndDecodeFrame(forInstance<decltype(instance)>(encryptedBuffer),
                                                 videoFrame);
    });
    presetBuffer_ = nullptr;
    return status;
}

void CdmAdapter::OnQueryOutputProtectionStatus(cdm::QueryResult result,
                                               uint32_t linkMask,
                                               uint32_t outputProtectionMask) {
    withInstance([&](auto* instance) {
        instance->OnQueryOutputProtectionStatus(result, linkMask, outputProtectionMask);
    });
}

void CdmAdapter::SetServerCertificate(uint32_t promiseId,
                                      const uint8_t* serverCertificateData,
                                      uint32_t serverCertificateDataSize) {
    if (serverCertificateDataSize < kMinServerCertificateSize ||
        serverCertificateDataSize > kMaxServerCertificateSize) {
        return;
    }
    withInstance([&](auto* instance) {
        instance->SetServerCertificate(promiseId, serverCertificateData, serverCertificateDataSize);
    });
}

void CdmAdapter::LoadSession(uint32_t promiseId,
                             cdm::SessionType sessionType,
                             const char* sessionId,
                             uint32_t sessionIdSize) {
    withInstance([&](auto* instance) {
        instance->LoadSession(promiseId, sessionType, sessionId, sessionIdSize);
    });
}

void CdmAdapter::RemoveSession(uint32_t promiseId, const char* sessionId, uint32_t sessionIdSize) {
    withInstance(
        [&](auto* instance) { instance->RemoveSession(promiseId, sessionId, sessionIdSize); });
}

void CdmAdapter::TimerExpired(void* context) {
    withInstance([&](auto* instance) { instance->TimerExpired(context); });
}

cdm::Status CdmAdapter::InitializeAudioDecoder(const cdm::AudioDecoderConfig& audioDecoderConfig) {
    cdm::Status status = cdm::kDeferredInitialization;
    withInstance([&](auto* instance) {
        status =
            instance->InitializeAudioDecoder(forInstance<decltype(instance)>(audioDecoderConfig));
    });
    return status;
}

void CdmAdapter::ResetDecoder(cdm::StreamType decoderType) {
    withInstance([&](auto* instance) { instance->ResetDecoder(decoderType); });
}

cdm::Status CdmAdapter::DecryptAndDecodeSamples(const cdm::InputBuffer& encryptedBuffer,
                                                cdm::AudioFrames* audioFrames) {
    std::lock_guard<std::mutex> lock(decryptMutex_);
    cdm::Status status = cdm::kDeferredInitialization;
    withInstance([&](auto* instance) {
        status = instance->DecryptAndDecodeSamples(forInstance<decltype(instance)>(encryptedBuffer),
                                                   audioFrames);
    });
    return status;
}

void CdmAdapter::OnPlatformChallengeResponse(const cdm::PlatformChallengeResponse& response) {
    withInstance([&](auto* instance) { instance->OnPlatformChallengeResponse(response); });
}

// Host callbacks ----------------------------------------------------------------

void CdmAdapter::sendClientMessage(const char* sessionId,
                                   uint32_t sessionIdSize,
                                   CDMMessageType type,
                                   const uint8_t* data,
                                   uint32_t dataSize,
                                   uint32_t status) {
    // One event at a time: the client routes it to a decrypter that the
    // command thread may be waiting on.
    std::lock_guard<std::mutex> lock(callbackMutex_);
    CdmAdapterClient* client = client_;
    if (client != nullptr) {
        client->OnCDMMessage(sessionId, sessionIdSize, type, data, dataSize, status);
    }
}

void CdmAdapter::log(const char* text) {
    CdmAdapterClient* client = client_;
    if (client != nullptr) {
        client->CDMLog(text);
    }
}

cdm::Buffer* CdmAdapter::Allocate(uint32_t capacity) {
    cdm::Buffer* preset = presetBuffer_;
    if (preset != nullptr) {
        return preset;
    }
    CdmAdapterClient* client = client_;
    return client != nullptr ? client->AllocateBuffer(capacity) : nullptr;
}

void CdmAdapter::SetTimer(int64_t /*delayMs*/, void* /*context*/) {}

cdm::Time CdmAdapter::GetCurrentWallTime() {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return static_cast<double>(ns / 1'000'000) / 1000.0;
}

void CdmAdapter::OnResolveKeyStatusPromise(uint32_t /*promiseId*/, cdm::KeyStatus /*keyStatus*/) {}

void CdmAdapter::OnResolveNewSessionPromise(uint32_t /*promiseId*/,
                                            const char* /*sessionId*/,
                                            uint32_t /*sessionIdSize*/) {}

void CdmAdapter::OnResolvePromise(uint32_t /*promiseId*/) {}

void CdmAdapter::OnRejectPromise(uint32_t /*promiseId*/,
                                 cdm::Error /*error*/,
                                 uint32_t /*systemCode*/,
                                 const char* /*errorMessage*/,
                                 uint32_t /*errorMessageSize*/) {}

void CdmAdapter::OnRejectPromise(uint32_t promiseId,
                                 cdm::Exception exception,
                                 uint32_t systemCode,
                                 const char* errorMessage,
                                 uint32_t errorMessageSize) {
    OnRejectPromise(promiseId, static_cast<cdm::Error>(exception), systemCode, errorMessage,
                    errorMessageSize);
}

void CdmAdapter::OnSessionMessage(const char* sessionId,
                                  uint32_t sessionIdSize,
                                  cdm::MessageType /*messageType*/,
                                  const char* message,
                                  uint32_t messageSize,
                                  const char* /*legacyDestinationUrl*/,
                                  uint32_t /*legacyDestinationUrlLength*/) {
    // Requests, renewals and releases all reach the client as the session's challenge.
    sendClientMessage(sessionId, sessionIdSize, kSessionMessage,
                      reinterpret_cast<const uint8_t*>(message), messageSize, 0);
}

void CdmAdapter::OnSessionMessage(const char* sessionId,
                                  uint32_t sessionIdSize,
                                  cdm::MessageType messageType,
                                  const char* message,
                                  uint32_t messageSize) {
    OnSessionMessage(sessionId, sessionIdSize, messageType, message, messageSize, nullptr, 0);
}

void CdmAdapter::OnSessionKeysChange(const char* sessionId,
                                     uint32_t sessionIdSize,
                                     bool /*hasAdditionalUsableKey*/,
                                     const cdm::KeyInformation* keysInfo,
                                     uint32_t keysInfoCount) {
    for (uint32_t i = 0; i < keysInfoCount; ++i) {
        const cdm::KeyInformation& key = keysInfo[i];
        // Longer key ids are cut, so the status always fits the line.
        char line[kKeyLogLineSize];
        size_t used = static_cast<size_t>(std::snprintf(line, sizeof(line), "Sessionkey:"));
        const uint32_t shown = std::min(key.key_id_size, kMaxLoggedKeyIdBytes);
        for (uint32_t b = 0; b < shown; ++b) {
            used += static_cast<size_t>(
                std::snprintf(line + used, sizeof(line) - used, "%02X", key.key_id[b]));
        }
        std::snprintf(line + used, sizeof(line) - used, " status: %d syscode: %u",
                      static_cast<int>(key.status), key.system_code);
        log(line);
        sendClientMessage(sessionId, sessionIdSize, kSessionKeysChange, key.key_id, key.key_id_size,
                          key.status);
    }
}

void CdmAdapter::OnExpirationChange(const char* sessionId,
                                    uint32_t sessionIdSize,
                                    cdm::Time /*newExpiryTime*/) {
    sendClientMessage(sessionId, sessionIdSize, kSessionExpired, nullptr, 0, 0);
}

void CdmAdapter::OnSessionClosed(const char* sessionId, uint32_t sessionIdSize) {
    sendClientMessage(sessionId, sessionIdSize, kSessionClosed, nullptr, 0, 0);
}

void CdmAdapter::OnLegacySessionError(const char* sessionId,
                                      uint32_t sessionIdLength,
                                      cdm::Error /*error*/,
                                      uint32_t /*systemCode*/,
                                      const char* /*errorMessage*/,
                                      uint32_t /*errorMessageLength*/) {
    sendClientMessage(sessionId, sessionIdLength, kLegacySessionError, nullptr, 0, 0);
}

void CdmAdapter::SendPlatformChallenge(const char* /*serviceId*/,
                                       uint32_t /*serviceIdSize*/,
                                       const char* /*challenge*/,
                                       uint32_t /*challengeSize*/) {}

void CdmAdapter::EnableOutputProtection(uint32_t /*desiredProtectionMask*/) {
    QueryOutputProtectionStatus();
}

void CdmAdapter::QueryOutputProtectionStatus() {
    // The device has no output link the host can see or protect.
    OnQueryOutputProtectionStatus(cdm::kQuerySucceeded, cdm::kLinkTypeNone, cdm::kProtectionNone);
}

void CdmAdapter::OnDeferredInitializationDone(cdm::StreamType /*streamType*/,
                                              cdm::Status /*decoderStatus*/) {}

cdm::FileIO* CdmAdapter::CreateFileIO(cdm::FileIOClient* client) {
    return new CdmFileIoImpl(basePath_, client);
}

void CdmAdapter::RequestStorageId(uint32_t version) {
    // No storage id is ever provided.
    if (cdm9_ != nullptr) {
        cdm9_->OnStorageId(version, nullptr, 0);
    } else if (cdm10_ != nullptr) {
        cdm10_->OnStorageId(version, nullptr, 0);
    }
}

void CdmAdapter::OnInitialized(bool success) {
    char line[64];
    std::snprintf(line, sizeof(line), "cdm::OnInitialized: %s", success ? "true" : "false");
    log(line);
}

void* GetCdmHost(int hostInterfaceVersion, void* userData) {
    if (userData == nullptr) {
        return nullptr;
    }
    // Each host version is a different sub-object of the adapter: convert to
    // the exact interface before it becomes void*.
    auto* adapter = static_cast<CdmAdapter*>(userData);
    switch (hostInterfaceVersion) {
        case cdm::Host_10::kVersion:
            return static_cast<cdm::Host_10*>(adapter);
        case cdm::Host_9::kVersion:
            return static_cast<cdm::Host_9*>(adapter);
        case cdm::Host_8::kVersion:
            return static_cast<cdm::Host_8*>(adapter);
        default:
            return nullptr;
    }
}

}  // namespace media
