// Compile-time proof that our declarations of the CDM interface lay out the
// way the closed library expects on the target being built. A mismatch here
// would otherwise show up as garbage fields or calls into the wrong method.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "cdm/ContentDecryptionModule.h"

namespace {

#if defined(__arm__)
// The library is built hard-float: a soft-float build of ours would pass
// Time in core registers where the library reads VFP registers.
#if !defined(__ARM_EABI__) || !defined(__ARM_PCS_VFP)
#error "the CDM needs the ARM EABI hard-float calling convention (armhf)"
#endif
constexpr bool kArmhf = true;
#elif defined(__aarch64__)
// AAPCS64 always passes Time in SIMD/FP registers, so there is no soft-float
// trap as on armhf; but the library is little-endian LP64, and the ILP32
// and big-endian variants of aarch64 lay everything out differently.
#if !defined(__LP64__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the CDM needs little-endian LP64 aarch64 (arm64)"
#endif
// Every size and offset below equals x86_64's: both are LP64 (pointers 8/8),
// int64_t and double are 8-aligned, enums are their uint32_t base, and
// AAPCS64 lays out structs by the same rule (members at their natural
// alignment, size rounded to the largest). The vtables follow the generic
// Itanium C++ ABI there too, with 8-byte slots; Size comes back in x0 as it
// does in RAX, which again needs it trivially copyable.
constexpr bool kArmhf = false;
#elif defined(__x86_64__)
constexpr bool kArmhf = false;
#else
#error "CDM layouts are only known for armhf, aarch64 and x86_64"
#endif

// Expected value for the target being built: armhf (ILP32) first, then
// x86_64 and aarch64 (LP64).
constexpr size_t pick(size_t armhf, size_t lp64) {
    return kArmhf ? armhf : lp64;
}

// Platform facts the layouts below rely on.
static_assert(sizeof(void*) == pick(4, 8) && alignof(void*) == pick(4, 8));
static_assert(alignof(int64_t) == 8);
static_assert(sizeof(cdm::Time) == 8 && alignof(cdm::Time) == 8);
static_assert(sizeof(bool) == 1);
static_assert(sizeof(int) == 4);

// Enums: fixed uint32_t base, 4 bytes.
template <typename E>
constexpr bool isUint32Enum() {
    return std::is_enum_v<E> && std::is_same_v<std::underlying_type_t<E>, uint32_t> &&
           sizeof(E) == 4 && alignof(E) == 4;
}

static_assert(isUint32Enum<cdm::Status>());
static_assert(isUint32Enum<cdm::Error>());
static_assert(isUint32Enum<cdm::Exception>());
static_assert(isUint32Enum<cdm::EncryptionScheme>());
static_assert(isUint32Enum<cdm::AudioCodec>());
static_assert(isUint32Enum<cdm::AudioFormat>());
static_assert(isUint32Enum<cdm::VideoFormat>());
static_assert(isUint32Enum<cdm::VideoCodec>());
static_assert(isUint32Enum<cdm::VideoCodecProfile>());
static_assert(isUint32Enum<cdm::StreamType>());
static_assert(isUint32Enum<cdm::KeyStatus>());
static_assert(isUint32Enum<cdm::OutputProtectionMethods>());
static_assert(isUint32Enum<cdm::OutputLinkTypes>());
static_assert(isUint32Enum<cdm::QueryResult>());
static_assert(isUint32Enum<cdm::InitDataType>());
static_assert(isUint32Enum<cdm::SessionType>());
static_assert(isUint32Enum<cdm::MessageType>());
static_assert(isUint32Enum<cdm::HdcpVersion>());
static_assert(isUint32Enum<cdm::MetricName>());
static_assert(isUint32Enum<cdm::FileIOClient::Status>());
static_assert(isUint32Enum<cdm::VideoFrame::VideoPlane>());
static_assert(!std::is_convertible_v<cdm::EncryptionScheme, uint32_t>);

// Values with gaps, renames or late additions, where a slip would pass
// silently: the last enumerator of each enum pins everything before it.
static_assert(cdm::kDeferredInitialization == 6);
static_assert(cdm::kNotSupportedError == 9 && cdm::kInvalidStateError == 11 &&
              cdm::kInvalidAccessError == 15 && cdm::kQuotaExceededError == 22 &&
              cdm::kUnknownError == 30 && cdm::kClientError == 100 && cdm::kOutputError == 101);
static_assert(cdm::kExceptionQuotaExceededError == 3);
static_assert(static_cast<uint32_t>(cdm::EncryptionScheme::kUnencrypted) == 0 &&
              static_cast<uint32_t>(cdm::EncryptionScheme::kCenc) == 1 &&
              static_cast<uint32_t>(cdm::EncryptionScheme::kCbcs) == 2);
static_assert(cdm::kCodecAac == 2);
static_assert(cdm::kAudioFormatPlanarF32 == 6);
static_assert(cdm::kYv12 == 1 && cdm::kI420 == 2 && cdm::kYUV420P9 == 16 && cdm::kYUV444P12 == 24);
static_assert(cdm::kCodecVp9 == 3);
static_assert(cdm::kH264ProfileHigh444Predictive == 8 && cdm::kVP9Profile0 == 9 &&
              cdm::kVP9Profile3 == 12);
static_assert(cdm::kStreamTypeVideo == 1);
static_assert(cdm::kOutputRestricted == 3 && cdm::kReleased == 6);
static_assert(cdm::kProtectionHDCP == 1);
static_assert(cdm::kLinkTypeUnknown == 1 && cdm::kLinkTypeHDMI == 8 && cdm::kLinkTypeNetwork == 64);
static_assert(cdm::kQueryFailed == 1);
static_assert(cdm::kCenc == 0 && cdm::kWebM == 2);
static_assert(cdm::kPersistentKeyRelease == 2);
static_assert(cdm::kIndividualizationRequest == 3);
static_assert(cdm::kHdcpVersion2_2 == 8);
static_assert(cdm::kKeySystemDataBool1 == 9);
static_assert(cdm::FileIOClient::kError == 2);
static_assert(cdm::VideoFrame::kMaxPlanes == 3);

// Structs travel by pointer; Size also by value, in registers, which needs
// it trivially copyable.
template <typename T>
constexpr bool isPlainStruct() {
    return std::is_trivial_v<T> && std::is_standard_layout_v<T>;
}

static_assert(isPlainStruct<cdm::SubsampleEntry>());
static_assert(isPlainStruct<cdm::Pattern>());
static_assert(isPlainStruct<cdm::InputBuffer>());
static_assert(isPlainStruct<cdm::InputBuffer_2>());
static_assert(isPlainStruct<cdm::AudioDecoderConfig>());
static_assert(isPlainStruct<cdm::AudioDecoderConfig_2>());
static_assert(isPlainStruct<cdm::Size>());
static_assert(isPlainStruct<cdm::VideoDecoderConfig>());
static_assert(isPlainStruct<cdm::VideoDecoderConfig_2>());
static_assert(isPlainStruct<cdm::PlatformChallengeResponse>());
static_assert(isPlainStruct<cdm::KeyInformation>());
static_assert(isPlainStruct<cdm::Policy>());
// Default member initialisers make HostFile non-trivial; layout is what counts.
static_assert(std::is_standard_layout_v<cdm::HostFile> &&
              std::is_trivially_copyable_v<cdm::HostFile>);
static_assert(std::is_trivially_copyable_v<cdm::Size>);

static_assert(offsetof(cdm::SubsampleEntry, clear_bytes) == 0);
static_assert(offsetof(cdm::SubsampleEntry, cipher_bytes) == 4);
static_assert(sizeof(cdm::SubsampleEntry) == 8 && alignof(cdm::SubsampleEntry) == 4);

static_assert(offsetof(cdm::Pattern, crypt_byte_block) == 0);
static_assert(offsetof(cdm::Pattern, skip_byte_block) == 4);
static_assert(sizeof(cdm::Pattern) == 8 && alignof(cdm::Pattern) == 4);

static_assert(offsetof(cdm::Size, width) == 0);
static_assert(offsetof(cdm::Size, height) == 4);
static_assert(sizeof(cdm::Size) == 8 && alignof(cdm::Size) == 4);

static_assert(offsetof(cdm::Policy, min_hdcp_version) == 0);
static_assert(sizeof(cdm::Policy) == 4 && alignof(cdm::Policy) == 4);

static_assert(offsetof(cdm::InputBuffer, data) == 0);
static_assert(offsetof(cdm::InputBuffer, data_size) == pick(4, 8));
static_assert(offsetof(cdm::InputBuffer, key_id) == pick(8, 16));
static_assert(offsetof(cdm::InputBuffer, key_id_size) == pick(12, 24));
static_assert(offsetof(cdm::InputBuffer, iv) == pick(16, 32));
static_assert(offsetof(cdm::InputBuffer, iv_size) == pick(20, 40));
static_assert(offsetof(cdm::InputBuffer, subsamples) == pick(24, 48));
static_assert(offsetof(cdm::InputBuffer, num_subsamples) == pick(28, 56));
static_assert(offsetof(cdm::InputBuffer, timestamp) == pick(32, 64));
static_assert(sizeof(cdm::InputBuffer) == pick(40, 72) && alignof(cdm::InputBuffer) == 8);

// The unnamed paddings sit at armhf 20/32/44, LP64 28/44/60: checked
// through the fields that follow them.
static_assert(offsetof(cdm::InputBuffer_2, data) == 0);
static_assert(offsetof(cdm::InputBuffer_2, data_size) == pick(4, 8));
static_assert(offsetof(cdm::InputBuffer_2, encryption_scheme) == pick(8, 12));
static_assert(offsetof(cdm::InputBuffer_2, key_id) == pick(12, 16));
static_assert(offsetof(cdm::InputBuffer_2, key_id_size) == pick(16, 24));
static_assert(offsetof(cdm::InputBuffer_2, iv) == pick(24, 32));
static_assert(offsetof(cdm::InputBuffer_2, iv_size) == pick(28, 40));
static_assert(offsetof(cdm::InputBuffer_2, subsamples) == pick(36, 48));
static_assert(offsetof(cdm::InputBuffer_2, num_subsamples) == pick(40, 56));
static_assert(offsetof(cdm::InputBuffer_2, pattern) == pick(48, 64));
static_assert(offsetof(cdm::InputBuffer_2, pattern) + offsetof(cdm::Pattern, skip_byte_block) ==
              pick(52, 68));
static_assert(offsetof(cdm::InputBuffer_2, timestamp) == pick(56, 72));
static_assert(sizeof(cdm::InputBuffer_2) == pick(64, 80) && alignof(cdm::InputBuffer_2) == 8);

static_assert(offsetof(cdm::AudioDecoderConfig, codec) == 0);
static_assert(offsetof(cdm::AudioDecoderConfig, channel_count) == 4);
static_assert(offsetof(cdm::AudioDecoderConfig, bits_per_channel) == 8);
static_assert(offsetof(cdm::AudioDecoderConfig, samples_per_second) == 12);
static_assert(offsetof(cdm::AudioDecoderConfig, extra_data) == 16);
static_assert(offsetof(cdm::AudioDecoderConfig, extra_data_size) == pick(20, 24));
static_assert(sizeof(cdm::AudioDecoderConfig) == pick(24, 32) &&
              alignof(cdm::AudioDecoderConfig) == pick(4, 8));

static_assert(offsetof(cdm::AudioDecoderConfig_2, codec) == 0);
static_assert(offsetof(cdm::AudioDecoderConfig_2, channel_count) == 4);
static_assert(offsetof(cdm::AudioDecoderConfig_2, bits_per_channel) == 8);
static_assert(offsetof(cdm::AudioDecoderConfig_2, samples_per_second) == 12);
static_assert(offsetof(cdm::AudioDecoderConfig_2, extra_data) == 16);
static_assert(offsetof(cdm::AudioDecoderConfig_2, extra_data_size) == pick(20, 24));
static_assert(offsetof(cdm::AudioDecoderConfig_2, encryption_scheme) == pick(24, 28));
static_assert(sizeof(cdm::AudioDecoderConfig_2) == pick(28, 32) &&
              alignof(cdm::AudioDecoderConfig_2) == pick(4, 8));

static_assert(offsetof(cdm::VideoDecoderConfig, codec) == 0);
static_assert(offsetof(cdm::VideoDecoderConfig, profile) == 4);
static_assert(offsetof(cdm::VideoDecoderConfig, format) == 8);
static_assert(offsetof(cdm::VideoDecoderConfig, coded_size) == 12);
static_assert(offsetof(cdm::VideoDecoderConfig, coded_size) + offsetof(cdm::Size, height) == 16);
static_assert(offsetof(cdm::VideoDecoderConfig, extra_data) == pick(20, 24));
static_assert(offsetof(cdm::VideoDecoderConfig, extra_data_size) == pick(24, 32));
static_assert(sizeof(cdm::VideoDecoderConfig) == pick(28, 40) &&
              alignof(cdm::VideoDecoderConfig) == pick(4, 8));

// The unnamed padding sits at 12 on both targets.
static_assert(offsetof(cdm::VideoDecoderConfig_2, codec) == 0);
static_assert(offsetof(cdm::VideoDecoderConfig_2, profile) == 4);
static_assert(offsetof(cdm::VideoDecoderConfig_2, format) == 8);
static_assert(offsetof(cdm::VideoDecoderConfig_2, coded_size) == 16);
static_assert(offsetof(cdm::VideoDecoderConfig_2, coded_size) + offsetof(cdm::Size, height) == 20);
static_assert(offsetof(cdm::VideoDecoderConfig_2, extra_data) == 24);
static_assert(offsetof(cdm::VideoDecoderConfig_2, extra_data_size) == pick(28, 32));
static_assert(offsetof(cdm::VideoDecoderConfig_2, encryption_scheme) == pick(32, 36));
static_assert(sizeof(cdm::VideoDecoderConfig_2) == pick(36, 40) &&
              alignof(cdm::VideoDecoderConfig_2) == pick(4, 8));

static_assert(offsetof(cdm::PlatformChallengeResponse, signed_data) == 0);
static_assert(offsetof(cdm::PlatformChallengeResponse, signed_data_length) == pick(4, 8));
static_assert(offsetof(cdm::PlatformChallengeResponse, signed_data_signature) == pick(8, 16));
static_assert(offsetof(cdm::PlatformChallengeResponse, signed_data_signature_length) ==
              pick(12, 24));
static_assert(offsetof(cdm::PlatformChallengeResponse, platform_key_certificate) == pick(16, 32));
static_assert(offsetof(cdm::PlatformChallengeResponse, platform_key_certificate_length) ==
              pick(20, 40));
static_assert(sizeof(cdm::PlatformChallengeResponse) == pick(24, 48) &&
              alignof(cdm::PlatformChallengeResponse) == pick(4, 8));

// sizeof is also the stride of the keys_info array in OnSessionKeysChange().
static_assert(offsetof(cdm::KeyInformation, key_id) == 0);
static_assert(offsetof(cdm::KeyInformation, key_id_size) == pick(4, 8));
static_assert(offsetof(cdm::KeyInformation, status) == pick(8, 12));
static_assert(offsetof(cdm::KeyInformation, system_code) == pick(12, 16));
static_assert(sizeof(cdm::KeyInformation) == pick(16, 24) &&
              alignof(cdm::KeyInformation) == pick(4, 8));

static_assert(offsetof(cdm::HostFile, file_path) == 0);
static_assert(offsetof(cdm::HostFile, file) == pick(4, 8));
static_assert(offsetof(cdm::HostFile, sig_file) == pick(8, 12));
static_assert(sizeof(cdm::HostFile) == pick(12, 16) && alignof(cdm::HostFile) == pick(4, 8));

// Interfaces: one vtable pointer and nothing else. The destructor is
// protected because each side releases the other's objects with Destroy()
// or Close(), never delete.
template <typename I>
constexpr bool isInterface() {
    return std::is_polymorphic_v<I> && std::is_abstract_v<I> && sizeof(I) == sizeof(void*) &&
           alignof(I) == alignof(void*) && std::has_virtual_destructor_v<I> &&
           !std::is_destructible_v<I>;
}

static_assert(isInterface<cdm::ContentDecryptionModule_8>());
static_assert(isInterface<cdm::ContentDecryptionModule_9>());
static_assert(isInterface<cdm::ContentDecryptionModule_10>());
static_assert(isInterface<cdm::ContentDecryptionModule_11>());
static_assert(isInterface<cdm::Host_8>());
static_assert(isInterface<cdm::Host_9>());
static_assert(isInterface<cdm::Host_10>());
static_assert(isInterface<cdm::Host_11>());
static_assert(isInterface<cdm::Buffer>());
static_assert(isInterface<cdm::DecryptedBlock>());
static_assert(isInterface<cdm::VideoFrame>());
static_assert(isInterface<cdm::AudioFrames>());
static_assert(isInterface<cdm::FileIO>());
static_assert(isInterface<cdm::FileIOClient>());

// Version negotiation: a CDM_N asks for Host_N.
static_assert(cdm::ContentDecryptionModule_8::kVersion == 8 && cdm::Host_8::kVersion == 8);
static_assert(cdm::ContentDecryptionModule_9::kVersion == 9 && cdm::Host_9::kVersion == 9);
static_assert(cdm::ContentDecryptionModule_10::kVersion == 10 && cdm::Host_10::kVersion == 10);
static_assert(cdm::ContentDecryptionModule_11::kVersion == 11 && cdm::Host_11::kVersion == 11);
static_assert(cdm::ContentDecryptionModule_10::kIsStable);
static_assert(cdm::ContentDecryptionModule_11::kIsStable);
static_assert(std::is_same_v<cdm::ContentDecryptionModule_8::Host, cdm::Host_8>);
static_assert(std::is_same_v<cdm::ContentDecryptionModule_9::Host, cdm::Host_9>);
static_assert(std::is_same_v<cdm::ContentDecryptionModule_10::Host, cdm::Host_10>);
static_assert(std::is_same_v<cdm::ContentDecryptionModule_11::Host, cdm::Host_11>);
static_assert(cdm::kCdmModuleVersion == 4);

// 11 takes 10's structures. The older, experimental 11 took a
// VideoDecoderConfig_3 and a VideoFrame_2; hosts built from it crash with
// current CDMs.
using Cdm11 = cdm::ContentDecryptionModule_11;
static_assert(
    std::is_same_v<decltype(&Cdm11::Decrypt),
                   cdm::Status (Cdm11::*)(const cdm::InputBuffer_2&, cdm::DecryptedBlock*)>);
static_assert(std::is_same_v<decltype(&Cdm11::InitializeVideoDecoder),
                             cdm::Status (Cdm11::*)(const cdm::VideoDecoderConfig_2&)>);
static_assert(std::is_same_v<decltype(&Cdm11::DecryptAndDecodeFrame),
                             cdm::Status (Cdm11::*)(const cdm::InputBuffer_2&, cdm::VideoFrame*)>);
static_assert(std::is_same_v<decltype(&Cdm11::InitializeAudioDecoder),
                             cdm::Status (Cdm11::*)(const cdm::AudioDecoderConfig_2&)>);

// The metric value is a full 64 bits after a 32-bit name: on armhf it takes
// the even/odd pair r2:r3 (r1 holds the name), on x86_64 and aarch64 one
// register. A narrower or reordered declaration would read the wrong
// registers.
static_assert(std::is_same_v<decltype(&cdm::Host_11::ReportMetrics),
                             void (cdm::Host_11::*)(cdm::MetricName, uint64_t)>);

// Our own definitions of the exports must keep the pointer types dlsym()
// results are cast to.
static_assert(std::is_same_v<decltype(&InitializeCdmModule_4), InitializeCdmModuleFunc>);
static_assert(std::is_same_v<decltype(&DeinitializeCdmModule), DeinitializeCdmModuleFunc>);
static_assert(std::is_same_v<decltype(&CreateCdmInstance), CreateCdmInstanceFunc>);
static_assert(std::is_same_v<decltype(&GetCdmVersion), GetCdmVersionFunc>);

}  // namespace
