#pragma once

#include <cstdint>

#include "cdm/ContentDecryptionModule.h"

namespace media {

// One instance of the CDM, whatever interface version the library gave: the
// operations the adapter forwards, taking inputs in the _2 layout and
// configurations in their first forms. Deleting it ends the instance with its Destroy.
class CdmInstance {
public:
    virtual ~CdmInstance() = default;

    // Interfaces whose Initialize also takes use_hw_secure_codecs get false.
    virtual void Initialize(bool allowDistinctiveIdentifier, bool allowPersistentState) = 0;
    virtual void SetServerCertificate(uint32_t promiseId,
                                      const uint8_t* serverCertificateData,
                                      uint32_t serverCertificateDataSize) = 0;
    virtual void CreateSessionAndGenerateRequest(uint32_t promiseId,
                                                 cdm::SessionType sessionType,
                                                 cdm::InitDataType initDataType,
                                                 const uint8_t* initData,
                                                 uint32_t initDataSize) = 0;
    virtual void LoadSession(uint32_t promiseId,
                             cdm::SessionType sessionType,
                             const char* sessionId,
                             uint32_t sessionIdSize) = 0;
    virtual void UpdateSession(uint32_t promiseId,
                               const char* sessionId,
                               uint32_t sessionIdSize,
                               const uint8_t* response,
                               uint32_t responseSize) = 0;
    virtual void CloseSession(uint32_t promiseId,
                              const char* sessionId,
                              uint32_t sessionIdSize) = 0;
    virtual void RemoveSession(uint32_t promiseId,
                               const char* sessionId,
                               uint32_t sessionIdSize) = 0;
    virtual void TimerExpired(void* context) = 0;
    // Whether this version can be told the scheme: versions 8 and 9 take
    // 'cenc' and clear inputs only.
    virtual bool takesScheme(cdm::EncryptionScheme scheme) const = 0;
    // Inputs come in the _2 layout, the one that says the scheme.
    virtual cdm::Status Decrypt(const cdm::InputBuffer_2& encryptedBuffer,
                                cdm::DecryptedBlock* decryptedBlock) = 0;
    virtual cdm::Status InitializeAudioDecoder(const cdm::AudioDecoderConfig& config) = 0;
    virtual cdm::Status InitializeVideoDecoder(const cdm::VideoDecoderConfig& config) = 0;
    virtual void DeinitializeDecoder(cdm::StreamType decoderType) = 0;
    virtual void ResetDecoder(cdm::StreamType decoderType) = 0;
    virtual cdm::Status DecryptAndDecodeFrame(const cdm::InputBuffer_2& encryptedBuffer,
                                              cdm::VideoFrame* videoFrame) = 0;
    virtual cdm::Status DecryptAndDecodeSamples(const cdm::InputBuffer_2& encryptedBuffer,
                                                cdm::AudioFrames* audioFrames) = 0;
    virtual void OnPlatformChallengeResponse(const cdm::PlatformChallengeResponse& response) = 0;
    virtual void OnQueryOutputProtectionStatus(cdm::QueryResult result,
                                               uint32_t linkMask,
                                               uint32_t outputProtectionMask) = 0;
    // The interface version the library created.
    virtual int version() const = 0;
    // Dropped by interfaces without storage ids.
    virtual void OnStorageId(uint32_t version,
                             const uint8_t* storageId,
                             uint32_t storageIdSize) = 0;

protected:
    CdmInstance() = default;
    CdmInstance(const CdmInstance&) = delete;
    CdmInstance& operator=(const CdmInstance&) = delete;
};

}  // namespace media
