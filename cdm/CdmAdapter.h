#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cdm/CdmAdapterClient.h"
#include "cdm/ContentDecryptionModule.h"

namespace media {

struct CdmConfig {
    bool allow_distinctive_identifier = false;
    bool allow_persistent_state = false;
    bool use_hardware_secure_codecs = false;
};

// Hosts the CDM library: opens it, creates one instance of the newest
// interface version it accepts (10, then 9, then 8), forwards the daemon's
// calls to that instance, and is the host the CDM calls back through. One
// object serves as all three host versions.
class CdmAdapter : public std::enable_shared_from_this<CdmAdapter>,
                   public cdm::Host_8,
                   public cdm::Host_9,
                   public cdm::Host_10 {
public:
    // Loads the library; isLoaded() tells whether an instance exists.
    CdmAdapter(const std::string& key_system,
               const std::string& cdm_path,
               const std::string& base_path,
               const CdmConfig& config,
               CdmAdapterClient* client);
    ~CdmAdapter() override;
    CdmAdapter(const CdmAdapter&) = delete;
    CdmAdapter& operator=(const CdmAdapter&) = delete;

    // True when the library is open and an instance was created and initialised.
    bool isLoaded() const { return library_ != nullptr; }

    // Ends the existing instance, if any, then loads again.
    virtual void LoadCdm(const std::string& cdm_path);

    // Later CDM events are dropped.
    void RemoveClient();

    // Forwarded to the instance. Without one, calls that return a status
    // answer kDeferredInitialization.
    void CreateSessionAndGenerateRequest(uint32_t promise_id,
                                         cdm::SessionType session_type,
                                         cdm::InitDataType init_data_type,
                                         const uint8_t* init_data,
                                         uint32_t init_data_size);
    void UpdateSession(uint32_t promise_id,
                       const char* session_id,
                       uint32_t session_id_size,
                       const uint8_t* response,
                       uint32_t response_size);
    void CloseSession(uint32_t promise_id, const char* session_id, uint32_t session_id_size);
    // Pauses 5 ms first; while it runs, every buffer the CDM asks for is the block's buffer.
    cdm::Status Decrypt(const cdm::InputBuffer& encrypted_buffer,
                        cdm::DecryptedBlock* decrypted_block);
    cdm::Status InitializeVideoDecoder(const cdm::VideoDecoderConfig& video_decoder_config);
    void DeinitializeDecoder(cdm::StreamType decoder_type);
    cdm::Status DecryptAndDecodeFrame(const cdm::InputBuffer& encrypted_buffer,
                                      cdm::VideoFrame* video_frame);
    void OnQueryOutputProtectionStatus(cdm::QueryResult result,
                                       uint32_t link_mask,
                                       uint32_t output_protection_mask);
    void SetServerCertificate(uint32_t promise_id,
                              const uint8_t* server_certificate_data,
                              uint32_t server_certificate_data_size);
    void LoadSession(uint32_t promise_id,
                     cdm::SessionType session_type,
                     const char* session_id,
                     uint32_t session_id_size);
    void RemoveSession(uint32_t promise_id, const char* session_id, uint32_t session_id_size);
    void TimerExpired(void* context);
    cdm::Status InitializeAudioDecoder(const cdm::AudioDecoderConfig& audio_decoder_config);
    void ResetDecoder(cdm::StreamType decoder_type);
    cdm::Status DecryptAndDecodeSamples(const cdm::InputBuffer& encrypted_buffer,
                                        cdm::AudioFrames* audio_frames);
    void OnPlatformChallengeResponse(const cdm::PlatformChallengeResponse& response);

    // cdm::Host_8, and the operations Host_9 and Host_10 share with it.
    cdm::Buffer* Allocate(uint32_t capacity) override;
    void SetTimer(int64_t delay_ms, void* context) override;
    cdm::Time GetCurrentWallTime() override;
    void OnResolveNewSessionPromise(uint32_t promise_id,
                                    const char* session_id,
                                    uint32_t session_id_size) override;
    void OnResolvePromise(uint32_t promise_id) override;
    void OnRejectPromise(uint32_t promise_id,
                         cdm::Error error,
                         uint32_t system_code,
                         const char* error_message,
                         uint32_t error_message_size) override;
    void OnSessionMessage(const char* session_id,
                          uint32_t session_id_size,
                          cdm::MessageType message_type,
                          const char* message,
                          uint32_t message_size,
                          const char* legacy_destination_url,
                          uint32_t legacy_destination_url_length) override;
    void OnSessionKeysChange(const char* session_id,
                             uint32_t session_id_size,
                             bool has_additional_usable_key,
                             const cdm::KeyInformation* keys_info,
                             uint32_t keys_info_count) override;
    void OnExpirationChange(const char* session_id,
                            uint32_t session_id_size,
                            cdm::Time new_expiry_time) override;
    void OnSessionClosed(const char* session_id, uint32_t session_id_size) override;
    void OnLegacySessionError(const char* session_id,
                              uint32_t session_id_length,
                              cdm::Error error,
                              uint32_t system_code,
                              const char* error_message,
                              uint32_t error_message_length) override;
    void SendPlatformChallenge(const char* service_id,
                               uint32_t service_id_size,
                               const char* challenge,
                               uint32_t challenge_size) override;
    void EnableOutputProtection(uint32_t desired_protection_mask) override;
    void QueryOutputProtectionStatus() override;
    void OnDeferredInitializationDone(cdm::StreamType stream_type,
                                      cdm::Status decoder_status) override;
    cdm::FileIO* CreateFileIO(cdm::FileIOClient* client) override;

    // cdm::Host_9 and cdm::Host_10 only.
    void OnResolveKeyStatusPromise(uint32_t promise_id, cdm::KeyStatus key_status) override;
    void OnRejectPromise(uint32_t promise_id,
                         cdm::Exception exception,
                         uint32_t system_code,
                         const char* error_message,
                         uint32_t error_message_size) override;
    void OnSessionMessage(const char* session_id,
                          uint32_t session_id_size,
                          cdm::MessageType message_type,
                          const char* message,
                          uint32_t message_size) override;
    void RequestStorageId(uint32_t version) override;

    // cdm::Host_10 only.
    void OnInitialized(bool success) override;

private:
    void destroyInstance();
    void SendClientMessage(const char* session_id,
                           uint32_t session_id_size,
                           CDMMessageType type,
                           const uint8_t* data,
                           uint32_t data_size,
                           uint32_t status);
    void log(const char* text);

    // Calls `call` on whichever instance exists; returns false when there is none.
    template <typename Call>
    bool withInstance(Call&& call);

    // The library is never closed: a CDM may leave threads or atexit handlers behind.
    void* library_ = nullptr;
    std::string base_path_;
    // Read without the callback mutex by Allocate and the log lines, which the
    // CDM may call from any thread.
    std::atomic<CdmAdapterClient*> client_;
    // Serialises event delivery to the client, and RemoveClient with it.
    std::mutex callback_mutex_;
    // Serialises Decrypt, DecryptAndDecodeFrame and DecryptAndDecodeSamples.
    std::mutex decrypt_mutex_;
    std::string key_system_;
    CdmConfig config_;
    // Set only while Decrypt holds the decrypt mutex; read by Allocate on the CDM's thread.
    std::atomic<cdm::Buffer*> preset_buffer_{nullptr};
    cdm::ContentDecryptionModule_8* cdm8_ = nullptr;
    cdm::ContentDecryptionModule_9* cdm9_ = nullptr;
    cdm::ContentDecryptionModule_10* cdm10_ = nullptr;
};

// Handed to CreateCdmInstance: the adapter's host face for a version, or null.
void* GetCdmHost(int host_interface_version, void* user_data);

}  // namespace media
