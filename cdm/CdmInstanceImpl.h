#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "cdm/CdmInstance.h"
#include "cdm/ContentDecryptionModule.h"

namespace media {

// What sets the interface versions apart, read off their declarations, so
// that a new version shaped like a known one needs nothing new here.
namespace cdm_interface {

// Media calls take the _2 layouts (version 10 on).
template <typename Interface>
constexpr bool kTakesLayout2 = std::is_invocable_v<decltype(&Interface::Decrypt),
                                                   Interface&,
                                                   const cdm::InputBuffer_2&,
                                                   cdm::DecryptedBlock*>;

// Initialize also takes use_hw_secure_codecs (version 10 on).
template <typename Interface>
constexpr bool kInitializeTakesHwSecureCodecs =
    std::is_invocable_v<decltype(&Interface::Initialize), Interface&, bool, bool, bool>;

// The instance takes storage ids (version 9 on).
template <typename Interface, typename = void>
constexpr bool kHasStorageId = false;
template <typename Interface>
constexpr bool kHasStorageId<Interface, std::void_t<decltype(&Interface::OnStorageId)>> = true;

}  // namespace cdm_interface

// The first layout of an input, for versions 8 and 9, built on the stack per
// call. They have no scheme: an input without an IV is clear to them, any
// other 'cenc'. A 'cbcs' input has no form here; callers refuse it first.
inline cdm::InputBuffer toLayout1(const cdm::InputBuffer_2& in) {
    cdm::InputBuffer out{};
    out.data = in.data;
    out.data_size = in.data_size;
    out.key_id = in.key_id;
    out.key_id_size = in.key_id_size;
    out.iv = in.iv;
    out.iv_size = in.iv_size;
    out.subsamples = in.subsamples;
    out.num_subsamples = in.num_subsamples;
    out.timestamp = in.timestamp;
    if (in.encryption_scheme == cdm::EncryptionScheme::kUnencrypted) {
        out.iv = nullptr;
        out.iv_size = 0;
    }
    return out;
}

// The _2 layouts of the decoder configurations, built on the stack per call.
// Only 'cenc' is ever configured: a decoder takes clear and 'cbcs' frames too.

inline cdm::VideoDecoderConfig_2 toLayout2(const cdm::VideoDecoderConfig& in) {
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

inline cdm::AudioDecoderConfig_2 toLayout2(const cdm::AudioDecoderConfig& in) {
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

// The instance of one interface version (cdm::ContentDecryptionModule_N)
// behind CdmInstance: converts what the version takes differently, forwards
// the rest unchanged.
template <typename Interface>
class CdmInstanceImpl final : public CdmInstance {
public:
    // Asks the library for an instance of this version; null when it gives none.
    static std::unique_ptr<CdmInstance> create(CreateCdmInstanceFunc createCdmInstance,
                                               const std::string& keySystem,
                                               GetCdmHostFunc getCdmHost,
                                               void* hostUserData) {
        // The owner exists before the instance does, so an instance the
        // library hands out always meets its Destroy.
        std::unique_ptr<CdmInstanceImpl> owner(new CdmInstanceImpl());
        owner->cdm_ = static_cast<Interface*>(
            createCdmInstance(Interface::kVersion, keySystem.data(),
                              static_cast<uint32_t>(keySystem.size()), getCdmHost, hostUserData));
        if (owner->cdm_ == nullptr) {
            return nullptr;
        }
        return owner;
    }

    ~CdmInstanceImpl() override {
        if (cdm_ != nullptr) {
            cdm_->Destroy();
        }
    }

    void Initialize(bool allowDistinctiveIdentifier, bool allowPersistentState) override {
        if constexpr (cdm_interface::kInitializeTakesHwSecureCodecs<Interface>) {
            cdm_->Initialize(allowDistinctiveIdentifier, allowPersistentState, false);
        } else {
            cdm_->Initialize(allowDistinctiveIdentifier, allowPersistentState);
        }
    }

    void SetServerCertificate(uint32_t promiseId,
                              const uint8_t* serverCertificateData,
                              uint32_t serverCertificateDataSize) override {
        cdm_->SetServerCertificate(promiseId, serverCertificateData, serverCertificateDataSize);
    }

    void CreateSessionAndGenerateRequest(uint32_t promiseId,
                                         cdm::SessionType sessionType,
                                         cdm::InitDataType initDataType,
                                         const uint8_t* initData,
                                         uint32_t initDataSize) override {
        cdm_->CreateSessionAndGenerateRequest(promiseId, sessionType, initDataType, initData,
                                              initDataSize);
    }

    void LoadSession(uint32_t promiseId,
                     cdm::SessionType sessionType,
                     const char* sessionId,
                     uint32_t sessionIdSize) override {
        cdm_->LoadSession(promiseId, sessionType, sessionId, sessionIdSize);
    }

    void UpdateSession(uint32_t promiseId,
                       const char* sessionId,
                       uint32_t sessionIdSize,
                       const uint8_t* response,
                       uint32_t responseSize) override {
        cdm_->UpdateSession(promiseId, sessionId, sessionIdSize, response, responseSize);
    }

    void CloseSession(uint32_t promiseId, const char* sessionId, uint32_t sessionIdSize) override {
        cdm_->CloseSession(promiseId, sessionId, sessionIdSize);
    }

    void RemoveSession(uint32_t promiseId, const char* sessionId, uint32_t sessionIdSize) override {
        cdm_->RemoveSession(promiseId, sessionId, sessionIdSize);
    }

    void TimerExpired(void* context) override { cdm_->TimerExpired(context); }

    bool takesScheme(cdm::EncryptionScheme scheme) const override {
        return cdm_interface::kTakesLayout2<Interface> || scheme != cdm::EncryptionScheme::kCbcs;
    }

    cdm::Status Decrypt(const cdm::InputBuffer_2& encryptedBuffer,
                        cdm::DecryptedBlock* decryptedBlock) override {
        return withInput(encryptedBuffer,
                         [&](const auto& input) { return cdm_->Decrypt(input, decryptedBlock); });
    }

    cdm::Status InitializeAudioDecoder(const cdm::AudioDecoderConfig& config) override {
        return cdm_->InitializeAudioDecoder(layout(config));
    }

    cdm::Status InitializeVideoDecoder(const cdm::VideoDecoderConfig& config) override {
        // VP9 profiles are passed from version 9 on; version 8 knows none.
        if (Interface::kVersion < 9 && config.profile >= cdm::kVP9Profile0 &&
            config.profile <= cdm::kVP9Profile3) {
            cdm::VideoDecoderConfig unprofiled = config;
            unprofiled.profile = cdm::kProfileNotNeeded;
            return cdm_->InitializeVideoDecoder(layout(unprofiled));
        }
        return cdm_->InitializeVideoDecoder(layout(config));
    }

    void DeinitializeDecoder(cdm::StreamType decoderType) override {
        cdm_->DeinitializeDecoder(decoderType);
    }

    void ResetDecoder(cdm::StreamType decoderType) override { cdm_->ResetDecoder(decoderType); }

    cdm::Status DecryptAndDecodeFrame(const cdm::InputBuffer_2& encryptedBuffer,
                                      cdm::VideoFrame* videoFrame) override {
        return withInput(encryptedBuffer, [&](const auto& input) {
            return cdm_->DecryptAndDecodeFrame(input, videoFrame);
        });
    }

    cdm::Status DecryptAndDecodeSamples(const cdm::InputBuffer_2& encryptedBuffer,
                                        cdm::AudioFrames* audioFrames) override {
        return withInput(encryptedBuffer, [&](const auto& input) {
            return cdm_->DecryptAndDecodeSamples(input, audioFrames);
        });
    }

    void OnPlatformChallengeResponse(const cdm::PlatformChallengeResponse& response) override {
        cdm_->OnPlatformChallengeResponse(response);
    }

    void OnQueryOutputProtectionStatus(cdm::QueryResult result,
                                       uint32_t linkMask,
                                       uint32_t outputProtectionMask) override {
        cdm_->OnQueryOutputProtectionStatus(result, linkMask, outputProtectionMask);
    }

    int version() const override { return Interface::kVersion; }

    void OnStorageId(uint32_t version, const uint8_t* storageId, uint32_t storageIdSize) override {
        if constexpr (cdm_interface::kHasStorageId<Interface>) {
            cdm_->OnStorageId(version, storageId, storageIdSize);
        } else {
            (void)version;
            (void)storageId;
            (void)storageIdSize;
        }
    }

private:
    CdmInstanceImpl() = default;

    // Calls `call` with the input in the layout this version takes. Never
    // hands a 'cbcs' input to a version that would read it as 'cenc'.
    template <typename Call>
    cdm::Status withInput(const cdm::InputBuffer_2& in, Call call) {
        if constexpr (cdm_interface::kTakesLayout2<Interface>) {
            return call(in);
        } else {
            if (!takesScheme(in.encryption_scheme)) {
                return cdm::kDecryptError;
            }
            return call(toLayout1(in));
        }
    }

    // The caller's configuration itself, or its _2 layout for interfaces that take those.
    template <typename Structure>
    static decltype(auto) layout(const Structure& in) {
        if constexpr (cdm_interface::kTakesLayout2<Interface>) {
            return toLayout2(in);
        } else {
            return (in);
        }
    }

    // Owned: ended with its Destroy, never deleted.
    Interface* cdm_ = nullptr;
};

}  // namespace media
