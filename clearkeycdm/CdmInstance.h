#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "cdm/ContentDecryptionModule.h"
#include "clearkeycdm/ByteView.h"
#include "clearkeycdm/CdmOptions.h"
#include "clearkeycdm/ClearKeyCdm.h"
#include "clearkeycdm/Guarded.h"
#include "clearkeycdm/HostAdapter.h"
#include "clearkeycdm/MediaInput.h"
#include "clearkeycdm/Trace.h"

// The CDM instance as each interface version presents it. These classes only
// convert the version's arguments and forward to ClearKeyCdm; every method is
// noexcept and guarded (Guarded.h).

namespace cdm_instance {

inline std::string_view text(const char* data, uint32_t size) {
    return data ? std::string_view(data, size) : std::string_view();
}

// Either layout; from version 10 on, InputBuffer_2 also carries the scheme
// and the pattern.
template <typename Input>
EncryptedSample sample(const Input& in) {
    EncryptedSample s;
    s.data = in.data;
    s.dataSize = in.data_size;
    s.keyId = in.key_id;
    s.keyIdSize = in.key_id_size;
    s.iv = in.iv;
    s.ivSize = in.iv_size;
    s.subsamples = in.subsamples;
    s.subsampleCount = in.num_subsamples;
    s.timestamp = in.timestamp;
    if constexpr (std::is_same_v<Input, cdm::InputBuffer_2>) {
        s.scheme = in.encryption_scheme;
        s.pattern = in.pattern;
    }
    return s;
}

template <typename Config>
VideoConfig videoConfig(const Config& in) {
    VideoConfig c;
    c.codec = in.codec;
    c.profile = in.profile;
    c.format = in.format;
    c.codedSize = in.coded_size;
    c.extraData = in.extra_data;
    c.extraDataSize = in.extra_data_size;
    if constexpr (std::is_same_v<Config, cdm::VideoDecoderConfig_2>) {
        c.scheme = in.encryption_scheme;
    }
    return c;
}

template <typename Config>
AudioConfig audioConfig(const Config& in) {
    AudioConfig c;
    c.codec = in.codec;
    c.channelCount = in.channel_count;
    c.bitsPerChannel = in.bits_per_channel;
    c.samplesPerSecond = in.samples_per_second;
    c.extraData = in.extra_data;
    c.extraDataSize = in.extra_data_size;
    if constexpr (std::is_same_v<Config, cdm::AudioDecoderConfig_2>) {
        c.scheme = in.encryption_scheme;
    }
    return c;
}

// What every version shares.
template <typename Interface>
class Base : public Interface {
public:
    using CdmInterface = Interface;
    using Host = typename Interface::Host;
    // Version 10 on: the _2 structures.
    static constexpr bool kLayout2 = Interface::kVersion >= 10;
    using Input = std::conditional_t<kLayout2, cdm::InputBuffer_2, cdm::InputBuffer>;
    using VideoDecoderConfig =
        std::conditional_t<kLayout2, cdm::VideoDecoderConfig_2, cdm::VideoDecoderConfig>;
    using AudioDecoderConfig =
        std::conditional_t<kLayout2, cdm::AudioDecoderConfig_2, cdm::AudioDecoderConfig>;

    Base(Host* host, InstanceTrace trace, const CdmOptions& options)
        : trace_(std::move(trace)), host_(host, trace_), cdm_(host_, trace_, options) {}

    void SetServerCertificate(uint32_t promise_id,
                              const uint8_t* data,
                              uint32_t size) noexcept override {
        guarded([&] { cdm_.setServerCertificate(promise_id, ByteView{data, size}); });
    }

    void CreateSessionAndGenerateRequest(uint32_t promise_id,
                                         cdm::SessionType session_type,
                                         cdm::InitDataType init_data_type,
                                         const uint8_t* init_data,
                                         uint32_t init_data_size) noexcept override {
        guarded([&] {
            cdm_.createSessionAndGenerateRequest(promise_id, session_type, init_data_type,
                                                 ByteView{init_data, init_data_size});
        });
    }

    void LoadSession(uint32_t promise_id,
                     cdm::SessionType session_type,
                     const char* session_id,
                     uint32_t session_id_size) noexcept override {
        guarded(
            [&] { cdm_.loadSession(promise_id, session_type, text(session_id, session_id_size)); });
    }

    void UpdateSession(uint32_t promise_id,
                       const char* session_id,
                       uint32_t session_id_size,
                       const uint8_t* response,
                       uint32_t response_size) noexcept override {
        guarded([&] {
            cdm_.updateSession(promise_id, text(session_id, session_id_size),
                               ByteView{response, response_size});
        });
    }

    void CloseSession(uint32_t promise_id,
                      const char* session_id,
                      uint32_t session_id_size) noexcept override {
        guarded([&] { cdm_.closeSession(promise_id, text(session_id, session_id_size)); });
    }

    void RemoveSession(uint32_t promise_id,
                       const char* session_id,
                       uint32_t session_id_size) noexcept override {
        guarded([&] { cdm_.removeSession(promise_id, text(session_id, session_id_size)); });
    }

    void TimerExpired(void* context) noexcept override {
        guarded([&] { cdm_.timerExpired(context); });
    }

    cdm::Status Decrypt(const Input& encrypted_buffer,
                        cdm::DecryptedBlock* decrypted_buffer) noexcept override {
        return guardedStatus(cdm::kDecryptError, [&] {
            return cdm_.decrypt(sample(encrypted_buffer), decrypted_buffer);
        });
    }

    cdm::Status InitializeAudioDecoder(const AudioDecoderConfig& config) noexcept override {
        return guardedStatus(cdm::kInitializationError,
                             [&] { return cdm_.initializeAudioDecoder(audioConfig(config)); });
    }

    cdm::Status InitializeVideoDecoder(const VideoDecoderConfig& config) noexcept override {
        return guardedStatus(cdm::kInitializationError,
                             [&] { return cdm_.initializeVideoDecoder(videoConfig(config)); });
    }

    void DeinitializeDecoder(cdm::StreamType decoder_type) noexcept override {
        guarded([&] { cdm_.deinitializeDecoder(decoder_type); });
    }

    void ResetDecoder(cdm::StreamType decoder_type) noexcept override {
        guarded([&] { cdm_.resetDecoder(decoder_type); });
    }

    cdm::Status DecryptAndDecodeFrame(const Input& encrypted_buffer,
                                      cdm::VideoFrame* video_frame) noexcept override {
        return guardedStatus(cdm::kDecodeError, [&] {
            return cdm_.decryptAndDecodeFrame(sample(encrypted_buffer), video_frame);
        });
    }

    cdm::Status DecryptAndDecodeSamples(const Input& encrypted_buffer,
                                        cdm::AudioFrames* audio_frames) noexcept override {
        return guardedStatus(cdm::kDecodeError, [&] {
            return cdm_.decryptAndDecodeSamples(sample(encrypted_buffer), audio_frames);
        });
    }

    void OnPlatformChallengeResponse(
        const cdm::PlatformChallengeResponse& response) noexcept override {
        guarded([&] { cdm_.onPlatformChallengeResponse(response); });
    }

    void OnQueryOutputProtectionStatus(cdm::QueryResult result,
                                       uint32_t link_mask,
                                       uint32_t output_protection_mask) noexcept override {
        guarded(
            [&] { cdm_.onQueryOutputProtectionStatus(result, link_mask, output_protection_mask); });
    }

    void Destroy() noexcept override {
        guarded([&] {
            trace_.write(trace_.line("Destroy"));
            cdm_.shutdown();
        });
        delete this;
    }

protected:
    ~Base() override = default;

    InstanceTrace trace_;
    HostAdapter<Host> host_;
    ClearKeyCdm cdm_;
};

// Version 9 on: the policy query and the storage id.
template <typename Interface>
class WithPolicy : public Base<Interface> {
public:
    using Base<Interface>::Base;

    void GetStatusForPolicy(uint32_t promise_id, const cdm::Policy& policy) noexcept override {
        guarded([&] { this->cdm_.getStatusForPolicy(promise_id, policy.min_hdcp_version); });
    }

    void OnStorageId(uint32_t version,
                     const uint8_t* storage_id,
                     uint32_t storage_id_size) noexcept override {
        guarded([&] { this->cdm_.onStorageId(version, ByteView{storage_id, storage_id_size}); });
    }

protected:
    ~WithPolicy() override = default;
};

}  // namespace cdm_instance

// Versions 8 and 9: no hardware-secure codecs to ask for.
template <typename Parent>
class CdmInstanceBefore10 final : public Parent {
public:
    using Parent::Parent;

    void Initialize(bool allow_distinctive_identifier,
                    bool allow_persistent_state) noexcept override {
        guarded([&] {
            this->cdm_.initialize(allow_distinctive_identifier, allow_persistent_state, false);
        });
    }

private:
    ~CdmInstanceBefore10() override = default;
};

using CdmInstance8 = CdmInstanceBefore10<cdm_instance::Base<cdm::ContentDecryptionModule_8>>;
using CdmInstance9 = CdmInstanceBefore10<cdm_instance::WithPolicy<cdm::ContentDecryptionModule_9>>;

// Versions 10 and 11: the same calls; only their hosts differ.
template <typename Interface>
class CdmInstanceSince10 final : public cdm_instance::WithPolicy<Interface> {
public:
    using cdm_instance::WithPolicy<Interface>::WithPolicy;

    void Initialize(bool allow_distinctive_identifier,
                    bool allow_persistent_state,
                    bool use_hw_secure_codecs) noexcept override {
        guarded([&] {
            this->cdm_.initialize(allow_distinctive_identifier, allow_persistent_state,
                                  use_hw_secure_codecs);
        });
    }

private:
    ~CdmInstanceSince10() override = default;
};

using CdmInstance10 = CdmInstanceSince10<cdm::ContentDecryptionModule_10>;
using CdmInstance11 = CdmInstanceSince10<cdm::ContentDecryptionModule_11>;
