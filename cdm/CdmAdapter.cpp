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

CdmAdapter::CdmAdapter(const std::string& key_system,
                       const std::string& cdm_path,
                       const std::string& base_path,
                       const CdmConfig& config,
                       CdmAdapterClient* client)
    : base_path_(base_path), client_(client), key_system_(key_system), config_(config) {
    LoadCdm(cdm_path);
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

void CdmAdapter::LoadCdm(const std::string& cdm_path) {
    if (cdm8_ != nullptr || cdm9_ != nullptr || cdm10_ != nullptr) {
        destroyInstance();
        library_ = nullptr;
    }

    void* library = ::dlopen(cdm_path.c_str(), RTLD_LAZY);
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
        void* instance = create(version, key_system_.data(),
                                static_cast<uint32_t>(key_system_.size()), GetCdmHost, this);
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
        cdm8_->Initialize(config_.allow_distinctive_identifier, config_.allow_persistent_state);
    } else if (cdm9_ != nullptr) {
        cdm9_->Initialize(config_.allow_distinctive_identifier, config_.allow_persistent_state);
    } else if (cdm10_ != nullptr) {
        cdm10_->Initialize(config_.allow_distinctive_identifier, config_.allow_persistent_state,
                           false);
    } else {
        library_ = nullptr;
    }
}

void CdmAdapter::RemoveClient() {
    std::lock_guard<std::mutex> lock(callback_mutex_);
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

void CdmAdapter::CreateSessionAndGenerateRequest(uint32_t promise_id,
                                                 cdm::SessionType session_type,
                                                 cdm::InitDataType init_data_type,
                                                 const uint8_t* init_data,
                                                 uint32_t init_data_size) {
    withInstance([&](auto* instance) {
        instance->CreateSessionAndGenerateRequest(promise_id, session_type, init_data_type,
                                                  init_data, init_data_size);
    });
}

void CdmAdapter::UpdateSession(uint32_t promise_id,
                               const char* session_id,
                               uint32_t session_id_size,
                               const uint8_t* response,
                               uint32_t response_size) {
    withInstance([&](auto* instance) {
        instance->UpdateSession(promise_id, session_id, session_id_size, response, response_size);
    });
}

void CdmAdapter::CloseSession(uint32_t promise_id,
                              const char* session_id,
                              uint32_t session_id_size) {
    withInstance(
        [&](auto* instance) { instance->CloseSession(promise_id, session_id, session_id_size); });
}

cdm::Status CdmAdapter::Decrypt(const cdm::InputBuffer& encrypted_buffer,
                                cdm::DecryptedBlock* decrypted_block) {
    if (cdm8_ == nullptr && cdm9_ == nullptr && cdm10_ == nullptr) {
        return cdm::kDeferredInitialization;
    }
    pauseBeforeDecrypt();
    std::lock_guard<std::mutex> lock(decrypt_mutex_);
    // The CDM's buffer requests during this call are answered with the
    // caller's buffer, so the clear bytes land where the caller wants them.
    preset_buffer_ = decrypted_block->DecryptedBuffer();
    cdm::Status status = cdm::kDeferredInitialization;
    withInstance([&](auto* instance) {
        status =
            instance->Decrypt(forInstance<decltype(instance)>(encrypted_buffer), decrypted_block);
    });
    preset_buffer_ = nullptr;
    return status;
}

cdm::Status CdmAdapter::InitializeVideoDecoder(
    const cdm::VideoDecoderConfig& video_decoder_config) {
    cdm::Status status = cdm::kDeferredInitialization;
    withInstance([&](auto* instance) {
        status =
            instance->InitializeVideoDecoder(forInstance<decltype(instance)>(video_decoder_config));
    });
    return status;
}

void CdmAdapter::DeinitializeDecoder(cdm::StreamType decoder_type) {
    withInstance([&](auto* instance) { instance->DeinitializeDecoder(decoder_type); });
}

cdm::Status CdmAdapter::DecryptAndDecodeFrame(const cdm::InputBuffer& encrypted_buffer,
                                              cdm::VideoFrame* video_frame) {
    std::lock_guard<std::mutex> lock(decrypt_mutex_);
    cdm::Status status = cdm::kDeferredInitialization;
    withInstance([&](auto* instance) {
        status = instance->DecryptAndDecodeFrame(forInstance<decltype(instance)>(encrypted_buffer),
                                                 video_frame);
    });
    preset_buffer_ = nullptr;
    return status;
}

void CdmAdapter::OnQueryOutputProtectionStatus(cdm::QueryResult result,
                                               uint32_t link_mask,
                                               uint32_t output_protection_mask) {
    withInstance([&](auto* instance) {
        instance->OnQueryOutputProtectionStatus(result, link_mask, output_protection_mask);
    });
}

void CdmAdapter::SetServerCertificate(uint32_t promise_id,
                                      const uint8_t* server_certificate_data,
                                      uint32_t server_certificate_data_size) {
    if (server_certificate_data_size < kMinServerCertificateSize ||
        server_certificate_data_size > kMaxServerCertificateSize) {
        return;
    }
    withInstance([&](auto* instance) {
        instance->SetServerCertificate(promise_id, server_certificate_data,
                                       server_certificate_data_size);
    });
}

void CdmAdapter::LoadSession(uint32_t promise_id,
                             cdm::SessionType session_type,
                             const char* session_id,
                             uint32_t session_id_size) {
    withInstance([&](auto* instance) {
        instance->LoadSession(promise_id, session_type, session_id, session_id_size);
    });
}

void CdmAdapter::RemoveSession(uint32_t promise_id,
                               const char* session_id,
                               uint32_t session_id_size) {
    withInstance(
        [&](auto* instance) { instance->RemoveSession(promise_id, session_id, session_id_size); });
}

void CdmAdapter::TimerExpired(void* context) {
    withInstance([&](auto* instance) { instance->TimerExpired(context); });
}

cdm::Status CdmAdapter::InitializeAudioDecoder(
    const cdm::AudioDecoderConfig& audio_decoder_config) {
    cdm::Status status = cdm::kDeferredInitialization;
    withInstance([&](auto* instance) {
        status =
            instance->InitializeAudioDecoder(forInstance<decltype(instance)>(audio_decoder_config));
    });
    return status;
}

void CdmAdapter::ResetDecoder(cdm::StreamType decoder_type) {
    withInstance([&](auto* instance) { instance->ResetDecoder(decoder_type); });
}

cdm::Status CdmAdapter::DecryptAndDecodeSamples(const cdm::InputBuffer& encrypted_buffer,
                                                cdm::AudioFrames* audio_frames) {
    std::lock_guard<std::mutex> lock(decrypt_mutex_);
    cdm::Status status = cdm::kDeferredInitialization;
    withInstance([&](auto* instance) {
        status = instance->DecryptAndDecodeSamples(
            forInstance<decltype(instance)>(encrypted_buffer), audio_frames);
    });
    return status;
}

void CdmAdapter::OnPlatformChallengeResponse(const cdm::PlatformChallengeResponse& response) {
    withInstance([&](auto* instance) { instance->OnPlatformChallengeResponse(response); });
}

// Host callbacks ----------------------------------------------------------------

void CdmAdapter::SendClientMessage(const char* session_id,
                                   uint32_t session_id_size,
                                   CDMMessageType type,
                                   const uint8_t* data,
                                   uint32_t data_size,
                                   uint32_t status) {
    // One event at a time: the client routes it to a decrypter that the
    // command thread may be waiting on.
    std::lock_guard<std::mutex> lock(callback_mutex_);
    CdmAdapterClient* client = client_;
    if (client != nullptr) {
        client->OnCDMMessage(session_id, session_id_size, type, data, data_size, status);
    }
}

void CdmAdapter::log(const char* text) {
    CdmAdapterClient* client = client_;
    if (client != nullptr) {
        client->CDMLog(text);
    }
}

cdm::Buffer* CdmAdapter::Allocate(uint32_t capacity) {
    cdm::Buffer* preset = preset_buffer_;
    if (preset != nullptr) {
        return preset;
    }
    CdmAdapterClient* client = client_;
    return client != nullptr ? client->AllocateBuffer(capacity) : nullptr;
}

void CdmAdapter::SetTimer(int64_t /*delay_ms*/, void* /*context*/) {}

cdm::Time CdmAdapter::GetCurrentWallTime() {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return static_cast<double>(ns / 1'000'000) / 1000.0;
}

void CdmAdapter::OnResolveKeyStatusPromise(uint32_t /*promise_id*/, cdm::KeyStatus /*key_status*/) {
}

void CdmAdapter::OnResolveNewSessionPromise(uint32_t /*promise_id*/,
                                            const char* /*session_id*/,
                                            uint32_t /*session_id_size*/) {}

void CdmAdapter::OnResolvePromise(uint32_t /*promise_id*/) {}

void CdmAdapter::OnRejectPromise(uint32_t /*promise_id*/,
                                 cdm::Error /*error*/,
                                 uint32_t /*system_code*/,
                                 const char* /*error_message*/,
                                 uint32_t /*error_message_size*/) {}

void CdmAdapter::OnRejectPromise(uint32_t promise_id,
                                 cdm::Exception exception,
                                 uint32_t system_code,
                                 const char* error_message,
                                 uint32_t error_message_size) {
    OnRejectPromise(promise_id, static_cast<cdm::Error>(exception), system_code, error_message,
                    error_message_size);
}

void CdmAdapter::OnSessionMessage(const char* session_id,
                                  uint32_t session_id_size,
                                  cdm::MessageType /*message_type*/,
                                  const char* message,
                                  uint32_t message_size,
                                  const char* /*legacy_destination_url*/,
                                  uint32_t /*legacy_destination_url_length*/) {
    // Requests, renewals and releases all reach the client as the session's challenge.
    SendClientMessage(session_id, session_id_size, kSessionMessage,
                      reinterpret_cast<const uint8_t*>(message), message_size, 0);
}

void CdmAdapter::OnSessionMessage(const char* session_id,
                                  uint32_t session_id_size,
                                  cdm::MessageType message_type,
                                  const char* message,
                                  uint32_t message_size) {
    OnSessionMessage(session_id, session_id_size, message_type, message, message_size, nullptr, 0);
}

void CdmAdapter::OnSessionKeysChange(const char* session_id,
                                     uint32_t session_id_size,
                                     bool /*has_additional_usable_key*/,
                                     const cdm::KeyInformation* keys_info,
                                     uint32_t keys_info_count) {
    for (uint32_t i = 0; i < keys_info_count; ++i) {
        const cdm::KeyInformation& key = keys_info[i];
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
        SendClientMessage(session_id, session_id_size, kSessionKeysChange, key.key_id,
                          key.key_id_size, key.status);
    }
}

void CdmAdapter::OnExpirationChange(const char* session_id,
                                    uint32_t session_id_size,
                                    cdm::Time /*new_expiry_time*/) {
    SendClientMessage(session_id, session_id_size, kSessionExpired, nullptr, 0, 0);
}

void CdmAdapter::OnSessionClosed(const char* session_id, uint32_t session_id_size) {
    SendClientMessage(session_id, session_id_size, kSessionClosed, nullptr, 0, 0);
}

void CdmAdapter::OnLegacySessionError(const char* session_id,
                                      uint32_t session_id_length,
                                      cdm::Error /*error*/,
                                      uint32_t /*system_code*/,
                                      const char* /*error_message*/,
                                      uint32_t /*error_message_length*/) {
    SendClientMessage(session_id, session_id_length, kLegacySessionError, nullptr, 0, 0);
}

void CdmAdapter::SendPlatformChallenge(const char* /*service_id*/,
                                       uint32_t /*service_id_size*/,
                                       const char* /*challenge*/,
                                       uint32_t /*challenge_size*/) {}

void CdmAdapter::EnableOutputProtection(uint32_t /*desired_protection_mask*/) {
    QueryOutputProtectionStatus();
}

void CdmAdapter::QueryOutputProtectionStatus() {
    // The device has no output link the host can see or protect.
    OnQueryOutputProtectionStatus(cdm::kQuerySucceeded, cdm::kLinkTypeNone, cdm::kProtectionNone);
}

void CdmAdapter::OnDeferredInitializationDone(cdm::StreamType /*stream_type*/,
                                              cdm::Status /*decoder_status*/) {}

cdm::FileIO* CdmAdapter::CreateFileIO(cdm::FileIOClient* client) {
    return new CdmFileIoImpl(base_path_, client);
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

void* GetCdmHost(int host_interface_version, void* user_data) {
    if (user_data == nullptr) {
        return nullptr;
    }
    // Each host version is a different sub-object of the adapter: convert to
    // the exact interface before it becomes void*.
    auto* adapter = static_cast<CdmAdapter*>(user_data);
    switch (host_interface_version) {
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
