#pragma once

// The binary interface between this host and a closed CDM library (interface
// versions 8, 9, 10 and 11). The library is built against the published
// declarations, so every enum value, struct layout and virtual method order
// below must match them bit for bit on armhf, aarch64 and x86_64. Layouts are
// pinned in cdm/CdmAbiChecks.cpp, vtable slots in
// tests/unit/CdmInterfaceTest.cpp.

#include <cstddef>
#include <cstdint>

// The names below are the published ones, spelt as published.
// NOLINTBEGIN(readability-identifier-naming)

// Default visibility keeps the interface vtables and typeinfo from being
// treated as hidden (and devirtualised) under LTO. No layout effect.
#define CDM_EXPORT __attribute__((visibility("default")))
#define CDM_CLASS_EXPORT __attribute__((visibility("default")))

namespace cdm {

// Pasted into the module initialiser's symbol name: InitializeCdmModule_4.
constexpr int kCdmModuleVersion = 4;

// Seconds (not milliseconds) since the Unix epoch, leap seconds excluded.
// On armhf a double travels in VFP registers: only hard-float CDMs fit.
typedef double Time;

// Every enum has a fixed 32-bit base; values are written out because the
// library compares them numerically.

enum Status : uint32_t {
    kSuccess = 0,
    kNeedMoreData = 1,
    kNoKey = 2,
    kInitializationError = 3,
    kDecryptError = 4,
    kDecodeError = 5,
    kDeferredInitialization = 6,
};

// Legacy promise errors; only Host_8 reports these.
enum Error : uint32_t {
    kNotSupportedError = 9,
    kInvalidStateError = 11,
    kInvalidAccessError = 15,
    kQuotaExceededError = 22,
    kUnknownError = 30,
    kClientError = 100,
    kOutputError = 101,
};

// Promise rejections for Host_9 and Host_10.
enum Exception : uint32_t {
    kExceptionTypeError = 0,
    kExceptionNotSupportedError = 1,
    kExceptionInvalidStateError = 2,
    kExceptionQuotaExceededError = 3,
};

// Scoped because InitDataType already owns the unscoped name kCenc.
enum class EncryptionScheme : uint32_t {
    kUnencrypted = 0,
    kCenc = 1,  // AES-CTR, subsample encryption
    kCbcs = 2,  // AES-CBC, pattern encryption
};

enum AudioCodec : uint32_t {
    kUnknownAudioCodec = 0,
    kCodecVorbis = 1,
    kCodecAac = 2,
};

// Sample format of decoded audio; all but the planar ones interleave channels.
enum AudioFormat : uint32_t {
    kUnknownAudioFormat = 0,
    kAudioFormatU8 = 1,  // silence is 128
    kAudioFormatS16 = 2,
    kAudioFormatS32 = 3,
    kAudioFormatF32 = 4,
    kAudioFormatPlanarS16 = 5,
    kAudioFormatPlanarF32 = 6,
};

enum VideoFormat : uint32_t {
    kUnknownVideoFormat = 0,
    kYv12 = 1,  // Y, then V, then U
    kI420 = 2,  // Y, then U, then V
    // High bit depths: samples in the low bits of 16-bit words.
    kYUV420P9 = 16,
    kYUV420P10 = 17,
    kYUV422P9 = 18,
    kYUV422P10 = 19,
    kYUV444P9 = 20,
    kYUV444P10 = 21,
    kYUV420P12 = 22,
    kYUV422P12 = 23,
    kYUV444P12 = 24,
};

enum VideoCodec : uint32_t {
    kUnknownVideoCodec = 0,
    kCodecVp8 = 1,
    kCodecH264 = 2,
    kCodecVp9 = 3,
};

enum VideoCodecProfile : uint32_t {
    kUnknownVideoCodecProfile = 0,
    kProfileNotNeeded = 1,
    kH264ProfileBaseline = 2,
    kH264ProfileMain = 3,
    kH264ProfileExtended = 4,
    kH264ProfileHigh = 5,
    kH264ProfileHigh10 = 6,
    kH264ProfileHigh422 = 7,
    kH264ProfileHigh444Predictive = 8,
    // Passed to CDM_9 and later only.
    kVP9Profile0 = 9,
    kVP9Profile1 = 10,
    kVP9Profile2 = 11,
    kVP9Profile3 = 12,
};

enum StreamType : uint32_t {
    kStreamTypeAudio = 0,
    kStreamTypeVideo = 1,
};

enum KeyStatus : uint32_t {
    kUsable = 0,
    kInternalError = 1,
    kExpired = 2,
    kOutputRestricted = 3,
    kOutputDownscaled = 4,
    kStatusPending = 5,
    kReleased = 6,
};

// Bit flags.
enum OutputProtectionMethods : uint32_t {
    kProtectionNone = 0,
    kProtectionHDCP = 1 << 0,
};

// Bit flags.
enum OutputLinkTypes : uint32_t {
    kLinkTypeNone = 0,
    kLinkTypeUnknown = 1 << 0,
    kLinkTypeInternal = 1 << 1,
    kLinkTypeVGA = 1 << 2,
    kLinkTypeHDMI = 1 << 3,
    kLinkTypeDVI = 1 << 4,
    kLinkTypeDisplayPort = 1 << 5,
    kLinkTypeNetwork = 1 << 6,
};

enum QueryResult : uint32_t {
    kQuerySucceeded = 0,
    kQueryFailed = 1,
};

enum InitDataType : uint32_t {
    kCenc = 0,
    kKeyIds = 1,
    kWebM = 2,
};

enum SessionType : uint32_t {
    kTemporary = 0,
    kPersistentLicense = 1,
    kPersistentKeyRelease = 2,
};

enum MessageType : uint32_t {
    kLicenseRequest = 0,
    kLicenseRenewal = 1,
    kLicenseRelease = 2,
    // Defined for Host_10 only; older hosts must drop or remap it.
    kIndividualizationRequest = 3,
};

// Values are only ever appended; a host accepts ones it does not know.
enum MetricName : uint32_t {
    kSdkVersion = 0,
    kCertificateSerialNumber = 1,
    kDecoderBypassBlockCount = 2,
    kDecoderCheck1SuccessCount = 3,
    kDecoderCheck1WarningCount = 4,
    kDecoderCheck1ErrorCount = 5,
    kKeySystemDataTime1 = 6,
    kKeySystemDataTime2 = 7,
    kKeySystemDataTime3 = 8,
    kKeySystemDataBool1 = 9,
};

enum HdcpVersion : uint32_t {
    kHdcpVersionNone = 0,
    kHdcpVersion1_0 = 1,
    kHdcpVersion1_1 = 2,
    kHdcpVersion1_2 = 3,
    kHdcpVersion1_3 = 4,
    kHdcpVersion1_4 = 5,
    kHdcpVersion2_0 = 6,
    kHdcpVersion2_1 = 7,
    kHdcpVersion2_2 = 8,
};

// Structs cross the boundary by pointer or reference, so only their memory
// layout matters. They stay trivial; Size must stay trivially copyable because
// it is passed and returned by value in registers.

// `clear_bytes` clear bytes followed by `cipher_bytes` encrypted bytes; the
// encrypted parts of all subsamples form one continuous cipher stream.
struct SubsampleEntry {
    uint32_t clear_bytes;
    uint32_t cipher_bytes;
};

// Counts of 16-byte blocks in a 'cbcs' pattern.
struct Pattern {
    uint32_t crypt_byte_block;
    uint32_t skip_byte_block;
};

// Input of CDM_8 and CDM_9, which assume 'cenc' for encrypted data. No
// pointer is owned.
struct InputBuffer {
    const uint8_t* data;  // NULL marks end of stream for decode calls
    uint32_t data_size;
    const uint8_t* key_id;
    uint32_t key_id_size;
    const uint8_t* iv;
    uint32_t iv_size;  // 0 means the data is clear
    const SubsampleEntry* subsamples;
    uint32_t num_subsamples;
    int64_t timestamp;  // microseconds
};

// Input of CDM_10. The unnamed fields are real storage on 32-bit targets as
// well, where they move every later field by 4 bytes; leaving them out would
// shift the layout the library sees.
struct InputBuffer_2 {
    const uint8_t* data;  // NULL marks end of stream for decode calls
    uint32_t data_size;
    EncryptionScheme encryption_scheme;
    const uint8_t* key_id;
    uint32_t key_id_size;
    uint32_t : 32;
    const uint8_t* iv;
    uint32_t iv_size;
    uint32_t : 32;
    const SubsampleEntry* subsamples;
    uint32_t num_subsamples;
    uint32_t : 32;
    Pattern pattern;    // meaningful for kCbcs only
    int64_t timestamp;  // microseconds
};

struct AudioDecoderConfig {
    AudioCodec codec;
    int32_t channel_count;
    int32_t bits_per_channel;
    int32_t samples_per_second;
    uint8_t* extra_data;
    uint32_t extra_data_size;
};

struct AudioDecoderConfig_2 {
    AudioCodec codec;
    int32_t channel_count;
    int32_t bits_per_channel;
    int32_t samples_per_second;
    uint8_t* extra_data;
    uint32_t extra_data_size;
    EncryptionScheme encryption_scheme;
};

struct Size {
    int32_t width;
    int32_t height;
};

struct VideoDecoderConfig {
    VideoCodec codec;
    VideoCodecProfile profile;
    VideoFormat format;
    Size coded_size;      // decoded frame size; not every pixel is valid
    uint8_t* extra_data;  // e.g. the H.264 avcC record
    uint32_t extra_data_size;
};

// The unnamed field pads coded_size to 8 bytes on 32-bit targets too.
struct VideoDecoderConfig_2 {
    VideoCodec codec;
    VideoCodecProfile profile;
    VideoFormat format;
    uint32_t : 32;
    Size coded_size;
    uint8_t* extra_data;
    uint32_t extra_data_size;
    EncryptionScheme encryption_scheme;
};

// All zero when the platform challenge failed.
struct PlatformChallengeResponse {
    const uint8_t* signed_data;
    uint32_t signed_data_length;
    const uint8_t* signed_data_signature;
    uint32_t signed_data_signature_length;
    const uint8_t* platform_key_certificate;
    uint32_t platform_key_certificate_length;
};

struct KeyInformation {
    const uint8_t* key_id;
    uint32_t key_id_size;
    KeyStatus status;
    uint32_t system_code;  // 0 when status is kUsable
};

struct Policy {
    HdcpVersion min_hdcp_version;
};

// For the optional VerifyCdmHost_0 export. Descriptors default to -1 so an
// unfilled entry never names stdin.
struct HostFile {
    const char* file_path = nullptr;
    int file = -1;
    int sig_file = -1;
};

// Host-implemented. Released with Destroy(), never deleted by the other side.
class CDM_CLASS_EXPORT Buffer {
public:
    virtual void Destroy() = 0;
    virtual uint32_t Capacity() const = 0;
    virtual uint8_t* Data() = 0;
    virtual void SetSize(uint32_t size) = 0;
    virtual uint32_t Size() const = 0;

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

protected:
    Buffer() {}
    virtual ~Buffer() {}
};

// Host-implemented output of Decrypt().
class CDM_CLASS_EXPORT DecryptedBlock {
public:
    virtual void SetDecryptedBuffer(Buffer* buffer) = 0;
    virtual Buffer* DecryptedBuffer() = 0;
    virtual void SetTimestamp(int64_t timestamp) = 0;
    virtual int64_t Timestamp() const = 0;

protected:
    DecryptedBlock() {}
    virtual ~DecryptedBlock() {}
};

// Host-implemented output of DecryptAndDecodeFrame(). The struct type is
// spelled cdm::Size because the method Size() hides it inside the class.
class CDM_CLASS_EXPORT VideoFrame {
public:
    enum VideoPlane : uint32_t {
        kYPlane = 0,
        kUPlane = 1,
        kVPlane = 2,
        kMaxPlanes = 3,
    };

    virtual void SetFormat(VideoFormat format) = 0;
    virtual VideoFormat Format() const = 0;
    virtual void SetSize(cdm::Size size) = 0;
    virtual cdm::Size Size() const = 0;
    virtual void SetFrameBuffer(Buffer* frame_buffer) = 0;
    virtual Buffer* FrameBuffer() = 0;
    virtual void SetPlaneOffset(VideoPlane plane, uint32_t offset) = 0;
    virtual uint32_t PlaneOffset(VideoPlane plane) = 0;
    virtual void SetStride(VideoPlane plane, uint32_t stride) = 0;
    virtual uint32_t Stride(VideoPlane plane) = 0;
    virtual void SetTimestamp(int64_t timestamp) = 0;
    virtual int64_t Timestamp() const = 0;

protected:
    VideoFrame() {}
    virtual ~VideoFrame() {}
};

// Host-implemented output of DecryptAndDecodeSamples(). The buffer holds
// records of int64_t timestamp, int64_t byte length, then the samples.
class CDM_CLASS_EXPORT AudioFrames {
public:
    virtual void SetFrameBuffer(Buffer* buffer) = 0;
    virtual Buffer* FrameBuffer() = 0;
    virtual void SetFormat(AudioFormat format) = 0;
    virtual AudioFormat Format() const = 0;

protected:
    AudioFrames() {}
    virtual ~AudioFrames() {}
};

// CDM-implemented; receives the results of FileIO calls.
class CDM_CLASS_EXPORT FileIOClient {
public:
    enum Status : uint32_t {
        kSuccess = 0,
        kInUse = 1,  // a Read or Write is already pending
        kError = 2,
    };

    virtual void OnOpenComplete(Status status) = 0;
    virtual void OnReadComplete(Status status, const uint8_t* data, uint32_t data_size) = 0;
    virtual void OnWriteComplete(Status status) = 0;

protected:
    FileIOClient() {}
    virtual ~FileIOClient() {}
};

// Host-implemented per-origin storage. Close() also destroys the object.
class CDM_CLASS_EXPORT FileIO {
public:
    virtual void Open(const char* file_name, uint32_t file_name_size) = 0;
    virtual void Read() = 0;
    virtual void Write(const uint8_t* data, uint32_t data_size) = 0;
    virtual void Close() = 0;

protected:
    FileIO() {}
    virtual ~FileIO() {}
};

class CDM_CLASS_EXPORT Host_8 {
public:
    static constexpr int kVersion = 8;

    virtual Buffer* Allocate(uint32_t capacity) = 0;
    virtual void SetTimer(int64_t delay_ms, void* context) = 0;
    virtual Time GetCurrentWallTime() = 0;
    virtual void OnResolveNewSessionPromise(uint32_t promise_id,
                                            const char* session_id,
                                            uint32_t session_id_size) = 0;
    virtual void OnResolvePromise(uint32_t promise_id) = 0;
    virtual void OnRejectPromise(uint32_t promise_id,
                                 Error error,
                                 uint32_t system_code,
                                 const char* error_message,
                                 uint32_t error_message_size) = 0;
    virtual void OnSessionMessage(const char* session_id,
                                  uint32_t session_id_size,
                                  MessageType message_type,
                                  const char* message,
                                  uint32_t message_size,
                                  const char* legacy_destination_url,
                                  uint32_t legacy_destination_url_length) = 0;
    virtual void OnSessionKeysChange(const char* session_id,
                                     uint32_t session_id_size,
                                     bool has_additional_usable_key,
                                     const KeyInformation* keys_info,
                                     uint32_t keys_info_count) = 0;
    virtual void OnExpirationChange(const char* session_id,
                                    uint32_t session_id_size,
                                    Time new_expiry_time) = 0;
    virtual void OnSessionClosed(const char* session_id, uint32_t session_id_size) = 0;
    virtual void OnLegacySessionError(const char* session_id,
                                      uint32_t session_id_length,
                                      Error error,
                                      uint32_t system_code,
                                      const char* error_message,
                                      uint32_t error_message_length) = 0;
    virtual void SendPlatformChallenge(const char* service_id,
                                       uint32_t service_id_size,
                                       const char* challenge,
                                       uint32_t challenge_size) = 0;
    virtual void EnableOutputProtection(uint32_t desired_protection_mask) = 0;
    virtual void QueryOutputProtectionStatus() = 0;
    virtual void OnDeferredInitializationDone(StreamType stream_type, Status decoder_status) = 0;
    virtual FileIO* CreateFileIO(FileIOClient* client) = 0;

protected:
    Host_8() {}
    virtual ~Host_8() {}
};

class CDM_CLASS_EXPORT Host_9 {
public:
    static constexpr int kVersion = 9;

    virtual Buffer* Allocate(uint32_t capacity) = 0;
    virtual void SetTimer(int64_t delay_ms, void* context) = 0;
    virtual Time GetCurrentWallTime() = 0;
    virtual void OnResolveKeyStatusPromise(uint32_t promise_id, KeyStatus key_status) = 0;
    virtual void OnResolveNewSessionPromise(uint32_t promise_id,
                                            const char* session_id,
                                            uint32_t session_id_size) = 0;
    virtual void OnResolvePromise(uint32_t promise_id) = 0;
    virtual void OnRejectPromise(uint32_t promise_id,
                                 Exception exception,
                                 uint32_t system_code,
                                 const char* error_message,
                                 uint32_t error_message_size) = 0;
    virtual void OnSessionMessage(const char* session_id,
                                  uint32_t session_id_size,
                                  MessageType message_type,
                                  const char* message,
                                  uint32_t message_size) = 0;
    virtual void OnSessionKeysChange(const char* session_id,
                                     uint32_t session_id_size,
                                     bool has_additional_usable_key,
                                     const KeyInformation* keys_info,
                                     uint32_t keys_info_count) = 0;
    virtual void OnExpirationChange(const char* session_id,
                                    uint32_t session_id_size,
                                    Time new_expiry_time) = 0;
    virtual void OnSessionClosed(const char* session_id, uint32_t session_id_size) = 0;
    virtual void SendPlatformChallenge(const char* service_id,
                                       uint32_t service_id_size,
                                       const char* challenge,
                                       uint32_t challenge_size) = 0;
    virtual void EnableOutputProtection(uint32_t desired_protection_mask) = 0;
    virtual void QueryOutputProtectionStatus() = 0;
    virtual void OnDeferredInitializationDone(StreamType stream_type, Status decoder_status) = 0;
    virtual FileIO* CreateFileIO(FileIOClient* client) = 0;
    // 0 asks for the latest; versions from 0x80000000 up belong to the CDM.
    virtual void RequestStorageId(uint32_t version) = 0;

protected:
    Host_9() {}
    virtual ~Host_9() {}
};

class CDM_CLASS_EXPORT Host_10 {
public:
    static constexpr int kVersion = 10;

    virtual Buffer* Allocate(uint32_t capacity) = 0;
    virtual void SetTimer(int64_t delay_ms, void* context) = 0;
    virtual Time GetCurrentWallTime() = 0;
    // Answers the asynchronous ContentDecryptionModule_10::Initialize().
    virtual void OnInitialized(bool success) = 0;
    virtual void OnResolveKeyStatusPromise(uint32_t promise_id, KeyStatus key_status) = 0;
    virtual void OnResolveNewSessionPromise(uint32_t promise_id,
                                            const char* session_id,
                                            uint32_t session_id_size) = 0;
    virtual void OnResolvePromise(uint32_t promise_id) = 0;
    virtual void OnRejectPromise(uint32_t promise_id,
                                 Exception exception,
                                 uint32_t system_code,
                                 const char* error_message,
                                 uint32_t error_message_size) = 0;
    virtual void OnSessionMessage(const char* session_id,
                                  uint32_t session_id_size,
                                  MessageType message_type,
                                  const char* message,
                                  uint32_t message_size) = 0;
    virtual void OnSessionKeysChange(const char* session_id,
                                     uint32_t session_id_size,
                                     bool has_additional_usable_key,
                                     const KeyInformation* keys_info,
                                     uint32_t keys_info_count) = 0;
    virtual void OnExpirationChange(const char* session_id,
                                    uint32_t session_id_size,
                                    Time new_expiry_time) = 0;
    virtual void OnSessionClosed(const char* session_id, uint32_t session_id_size) = 0;
    virtual void SendPlatformChallenge(const char* service_id,
                                       uint32_t service_id_size,
                                       const char* challenge,
                                       uint32_t challenge_size) = 0;
    virtual void EnableOutputProtection(uint32_t desired_protection_mask) = 0;
    virtual void QueryOutputProtectionStatus() = 0;
    virtual void OnDeferredInitializationDone(StreamType stream_type, Status decoder_status) = 0;
    virtual FileIO* CreateFileIO(FileIOClient* client) = 0;
    // 0 asks for the latest; versions from 0x80000000 up belong to the CDM.
    virtual void RequestStorageId(uint32_t version) = 0;

protected:
    Host_10() {}
    virtual ~Host_10() {}
};

class CDM_CLASS_EXPORT Host_11 {
public:
    static constexpr int kVersion = 11;

    virtual Buffer* Allocate(uint32_t capacity) = 0;
    virtual void SetTimer(int64_t delay_ms, void* context) = 0;
    virtual Time GetCurrentWallTime() = 0;
    // Answers the asynchronous ContentDecryptionModule_11::Initialize().
    virtual void OnInitialized(bool success) = 0;
    virtual void OnResolveKeyStatusPromise(uint32_t promise_id, KeyStatus key_status) = 0;
    virtual void OnResolveNewSessionPromise(uint32_t promise_id,
                                            const char* session_id,
                                            uint32_t session_id_size) = 0;
    virtual void OnResolvePromise(uint32_t promise_id) = 0;
    virtual void OnRejectPromise(uint32_t promise_id,
                                 Exception exception,
                                 uint32_t system_code,
                                 const char* error_message,
                                 uint32_t error_message_size) = 0;
    virtual void OnSessionMessage(const char* session_id,
                                  uint32_t session_id_size,
                                  MessageType message_type,
                                  const char* message,
                                  uint32_t message_size) = 0;
    virtual void OnSessionKeysChange(const char* session_id,
                                     uint32_t session_id_size,
                                     bool has_additional_usable_key,
                                     const KeyInformation* keys_info,
                                     uint32_t keys_info_count) = 0;
    virtual void OnExpirationChange(const char* session_id,
                                    uint32_t session_id_size,
                                    Time new_expiry_time) = 0;
    virtual void OnSessionClosed(const char* session_id, uint32_t session_id_size) = 0;
    virtual void SendPlatformChallenge(const char* service_id,
                                       uint32_t service_id_size,
                                       const char* challenge,
                                       uint32_t challenge_size) = 0;
    virtual void EnableOutputProtection(uint32_t desired_protection_mask) = 0;
    virtual void QueryOutputProtectionStatus() = 0;
    virtual void OnDeferredInitializationDone(StreamType stream_type, Status decoder_status) = 0;
    virtual FileIO* CreateFileIO(FileIOClient* client) = 0;
    // 0 asks for the latest; versions from 0x80000000 up belong to the CDM.
    virtual void RequestStorageId(uint32_t version) = 0;
    // Any metric, any number of times; names not known here are accepted too.
    virtual void ReportMetrics(MetricName metric_name, uint64_t value) = 0;

protected:
    Host_11() {}
    virtual ~Host_11() {}
};

// CDM-implemented. Released with Destroy(), never deleted by the host.
class CDM_CLASS_EXPORT ContentDecryptionModule_8 {
public:
    static constexpr int kVersion = 8;
    typedef Host_8 Host;

    virtual void Initialize(bool allow_distinctive_identifier, bool allow_persistent_state) = 0;
    virtual void SetServerCertificate(uint32_t promise_id,
                                      const uint8_t* server_certificate_data,
                                      uint32_t server_certificate_data_size) = 0;
    virtual void CreateSessionAndGenerateRequest(uint32_t promise_id,
                                                 SessionType session_type,
                                                 InitDataType init_data_type,
                                                 const uint8_t* init_data,
                                                 uint32_t init_data_size) = 0;
    virtual void LoadSession(uint32_t promise_id,
                             SessionType session_type,
                             const char* session_id,
                             uint32_t session_id_size) = 0;
    virtual void UpdateSession(uint32_t promise_id,
                               const char* session_id,
                               uint32_t session_id_size,
                               const uint8_t* response,
                               uint32_t response_size) = 0;
    virtual void CloseSession(uint32_t promise_id,
                              const char* session_id,
                              uint32_t session_id_size) = 0;
    virtual void RemoveSession(uint32_t promise_id,
                               const char* session_id,
                               uint32_t session_id_size) = 0;
    virtual void TimerExpired(void* context) = 0;
    virtual Status Decrypt(const InputBuffer& encrypted_buffer,
                           DecryptedBlock* decrypted_buffer) = 0;
    virtual Status InitializeAudioDecoder(const AudioDecoderConfig& audio_decoder_config) = 0;
    virtual Status InitializeVideoDecoder(const VideoDecoderConfig& video_decoder_config) = 0;
    virtual void DeinitializeDecoder(StreamType decoder_type) = 0;
    virtual void ResetDecoder(StreamType decoder_type) = 0;
    virtual Status DecryptAndDecodeFrame(const InputBuffer& encrypted_buffer,
                                         VideoFrame* video_frame) = 0;
    virtual Status DecryptAndDecodeSamples(const InputBuffer& encrypted_buffer,
                                           AudioFrames* audio_frames) = 0;
    virtual void OnPlatformChallengeResponse(const PlatformChallengeResponse& response) = 0;
    virtual void OnQueryOutputProtectionStatus(QueryResult result,
                                               uint32_t link_mask,
                                               uint32_t output_protection_mask) = 0;
    virtual void Destroy() = 0;

protected:
    ContentDecryptionModule_8() {}
    virtual ~ContentDecryptionModule_8() {}
};

class CDM_CLASS_EXPORT ContentDecryptionModule_9 {
public:
    static constexpr int kVersion = 9;
    typedef Host_9 Host;

    virtual void Initialize(bool allow_distinctive_identifier, bool allow_persistent_state) = 0;
    virtual void GetStatusForPolicy(uint32_t promise_id, const Policy& policy) = 0;
    virtual void SetServerCertificate(uint32_t promise_id,
                                      const uint8_t* server_certificate_data,
                                      uint32_t server_certificate_data_size) = 0;
    virtual void CreateSessionAndGenerateRequest(uint32_t promise_id,
                                                 SessionType session_type,
                                                 InitDataType init_data_type,
                                                 const uint8_t* init_data,
                                                 uint32_t init_data_size) = 0;
    virtual void LoadSession(uint32_t promise_id,
                             SessionType session_type,
                             const char* session_id,
                             uint32_t session_id_size) = 0;
    virtual void UpdateSession(uint32_t promise_id,
                               const char* session_id,
                               uint32_t session_id_size,
                               const uint8_t* response,
                               uint32_t response_size) = 0;
    virtual void CloseSession(uint32_t promise_id,
                              const char* session_id,
                              uint32_t session_id_size) = 0;
    virtual void RemoveSession(uint32_t promise_id,
                               const char* session_id,
                               uint32_t session_id_size) = 0;
    virtual void TimerExpired(void* context) = 0;
    virtual Status Decrypt(const InputBuffer& encrypted_buffer,
                           DecryptedBlock* decrypted_buffer) = 0;
    virtual Status InitializeAudioDecoder(const AudioDecoderConfig& audio_decoder_config) = 0;
    virtual Status InitializeVideoDecoder(const VideoDecoderConfig& video_decoder_config) = 0;
    virtual void DeinitializeDecoder(StreamType decoder_type) = 0;
    virtual void ResetDecoder(StreamType decoder_type) = 0;
    virtual Status DecryptAndDecodeFrame(const InputBuffer& encrypted_buffer,
                                         VideoFrame* video_frame) = 0;
    virtual Status DecryptAndDecodeSamples(const InputBuffer& encrypted_buffer,
                                           AudioFrames* audio_frames) = 0;
    virtual void OnPlatformChallengeResponse(const PlatformChallengeResponse& response) = 0;
    virtual void OnQueryOutputProtectionStatus(QueryResult result,
                                               uint32_t link_mask,
                                               uint32_t output_protection_mask) = 0;
    virtual void OnStorageId(uint32_t version,
                             const uint8_t* storage_id,
                             uint32_t storage_id_size) = 0;
    virtual void Destroy() = 0;

protected:
    ContentDecryptionModule_9() {}
    virtual ~ContentDecryptionModule_9() {}
};

// Same slots as CDM_9; Initialize() gains use_hw_secure_codecs and answers
// through Host_10::OnInitialized(), and media calls take the _2 structs.
class CDM_CLASS_EXPORT ContentDecryptionModule_10 {
public:
    static constexpr int kVersion = 10;
    static constexpr bool kIsStable = true;
    typedef Host_10 Host;

    virtual void Initialize(bool allow_distinctive_identifier,
                            bool allow_persistent_state,
                            bool use_hw_secure_codecs) = 0;
    virtual void GetStatusForPolicy(uint32_t promise_id, const Policy& policy) = 0;
    virtual void SetServerCertificate(uint32_t promise_id,
                                      const uint8_t* server_certificate_data,
                                      uint32_t server_certificate_data_size) = 0;
    virtual void CreateSessionAndGenerateRequest(uint32_t promise_id,
                                                 SessionType session_type,
                                                 InitDataType init_data_type,
                                                 const uint8_t* init_data,
                                                 uint32_t init_data_size) = 0;
    virtual void LoadSession(uint32_t promise_id,
                             SessionType session_type,
                             const char* session_id,
                             uint32_t session_id_size) = 0;
    virtual void UpdateSession(uint32_t promise_id,
                               const char* session_id,
                               uint32_t session_id_size,
                               const uint8_t* response,
                               uint32_t response_size) = 0;
    virtual void CloseSession(uint32_t promise_id,
                              const char* session_id,
                              uint32_t session_id_size) = 0;
    virtual void RemoveSession(uint32_t promise_id,
                               const char* session_id,
                               uint32_t session_id_size) = 0;
    virtual void TimerExpired(void* context) = 0;
    virtual Status Decrypt(const InputBuffer_2& encrypted_buffer,
                           DecryptedBlock* decrypted_buffer) = 0;
    virtual Status InitializeAudioDecoder(const AudioDecoderConfig_2& audio_decoder_config) = 0;
    virtual Status InitializeVideoDecoder(const VideoDecoderConfig_2& video_decoder_config) = 0;
    virtual void DeinitializeDecoder(StreamType decoder_type) = 0;
    virtual void ResetDecoder(StreamType decoder_type) = 0;
    virtual Status DecryptAndDecodeFrame(const InputBuffer_2& encrypted_buffer,
                                         VideoFrame* video_frame) = 0;
    virtual Status DecryptAndDecodeSamples(const InputBuffer_2& encrypted_buffer,
                                           AudioFrames* audio_frames) = 0;
    virtual void OnPlatformChallengeResponse(const PlatformChallengeResponse& response) = 0;
    virtual void OnQueryOutputProtectionStatus(QueryResult result,
                                               uint32_t link_mask,
                                               uint32_t output_protection_mask) = 0;
    virtual void OnStorageId(uint32_t version,
                             const uint8_t* storage_id,
                             uint32_t storage_id_size) = 0;
    virtual void Destroy() = 0;

protected:
    ContentDecryptionModule_10() {}
    virtual ~ContentDecryptionModule_10() {}
};

// The stable 11: the calls and structures of 10; only its host adds a method.
class CDM_CLASS_EXPORT ContentDecryptionModule_11 {
public:
    static constexpr int kVersion = 11;
    static constexpr bool kIsStable = true;
    typedef Host_11 Host;

    virtual void Initialize(bool allow_distinctive_identifier,
                            bool allow_persistent_state,
                            bool use_hw_secure_codecs) = 0;
    virtual void GetStatusForPolicy(uint32_t promise_id, const Policy& policy) = 0;
    virtual void SetServerCertificate(uint32_t promise_id,
                                      const uint8_t* server_certificate_data,
                                      uint32_t server_certificate_data_size) = 0;
    virtual void CreateSessionAndGenerateRequest(uint32_t promise_id,
                                                 SessionType session_type,
                                                 InitDataType init_data_type,
                                                 const uint8_t* init_data,
                                                 uint32_t init_data_size) = 0;
    virtual void LoadSession(uint32_t promise_id,
                             SessionType session_type,
                             const char* session_id,
                             uint32_t session_id_size) = 0;
    virtual void UpdateSession(uint32_t promise_id,
                               const char* session_id,
                               uint32_t session_id_size,
                               const uint8_t* response,
                               uint32_t response_size) = 0;
    virtual void CloseSession(uint32_t promise_id,
                              const char* session_id,
                              uint32_t session_id_size) = 0;
    virtual void RemoveSession(uint32_t promise_id,
                               const char* session_id,
                               uint32_t session_id_size) = 0;
    virtual void TimerExpired(void* context) = 0;
    virtual Status Decrypt(const InputBuffer_2& encrypted_buffer,
                           DecryptedBlock* decrypted_buffer) = 0;
    virtual Status InitializeAudioDecoder(const AudioDecoderConfig_2& audio_decoder_config) = 0;
    virtual Status InitializeVideoDecoder(const VideoDecoderConfig_2& video_decoder_config) = 0;
    virtual void DeinitializeDecoder(StreamType decoder_type) = 0;
    virtual void ResetDecoder(StreamType decoder_type) = 0;
    virtual Status DecryptAndDecodeFrame(const InputBuffer_2& encrypted_buffer,
                                         VideoFrame* video_frame) = 0;
    virtual Status DecryptAndDecodeSamples(const InputBuffer_2& encrypted_buffer,
                                           AudioFrames* audio_frames) = 0;
    virtual void OnPlatformChallengeResponse(const PlatformChallengeResponse& response) = 0;
    virtual void OnQueryOutputProtectionStatus(QueryResult result,
                                               uint32_t link_mask,
                                               uint32_t output_protection_mask) = 0;
    virtual void OnStorageId(uint32_t version,
                             const uint8_t* storage_id,
                             uint32_t storage_id_size) = 0;
    virtual void Destroy() = 0;

protected:
    ContentDecryptionModule_11() {}
    virtual ~ContentDecryptionModule_11() {}
};

}  // namespace cdm

// Entry points of the CDM library, looked up unmangled with dlsym().
extern "C" {

// Handed to CreateCdmInstance(). Must return the Host_N sub-object for the
// requested version (convert to Host_N* before void*), or NULL.
typedef void* (*GetCdmHostFunc)(int host_interface_version, void* user_data);

// Once after loading, before CreateCdmInstance(); the symbol is
// InitializeCdmModule_4, there is no unversioned one.
typedef void (*InitializeCdmModuleFunc)();
// Once before unloading.
typedef void (*DeinitializeCdmModuleFunc)();
// Returns the ContentDecryptionModule_N sub-object, or NULL for an unknown
// version or key system. Released with its Destroy().
typedef void* (*CreateCdmInstanceFunc)(int cdm_interface_version,
                                       const char* key_system,
                                       uint32_t key_system_size,
                                       GetCdmHostFunc get_cdm_host_func,
                                       void* user_data);
typedef const char* (*GetCdmVersionFunc)();
// Optional export VerifyCdmHost_0; false means the CDM closed the files.
typedef bool (*VerifyCdmHostFunc)(const cdm::HostFile* host_files, uint32_t num_files);

// Declared for the development CDM, which defines them.
CDM_EXPORT void InitializeCdmModule_4();
CDM_EXPORT void DeinitializeCdmModule();
CDM_EXPORT void* CreateCdmInstance(int cdm_interface_version,
                                   const char* key_system,
                                   uint32_t key_system_size,
                                   GetCdmHostFunc get_cdm_host_func,
                                   void* user_data);
CDM_EXPORT const char* GetCdmVersion();
}
// NOLINTEND(readability-identifier-naming)
