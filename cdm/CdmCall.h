#pragma once

#include <cstdint>

namespace media {

// Every way the host calls into the CDM library, as the watchdog names it.
// 0 is no call: a free slot of the watchdog.
enum class CdmCall : uint8_t {
    kNone = 0,
    // Bring-up and teardown of the library and its instance.
    kOpenLibrary,  // dlopen: the library's constructors run
    kInitializeCdmModule,
    kCreateCdmInstance,
    kInitialize,
    kGetCdmVersion,
    kDestroy,
    kDeinitializeCdmModule,
    // Sessions and what the CDM is handed back.
    kSetServerCertificate,
    kCreateSessionAndGenerateRequest,
    kLoadSession,
    kUpdateSession,
    kCloseSession,
    kRemoveSession,
    kTimerExpired,
    kOnPlatformChallengeResponse,
    kOnQueryOutputProtectionStatus,
    kOnStorageId,
    // Media: a sample or a frame, and the decoders around them.
    kDecrypt,
    kDecryptAndDecodeFrame,
    kDecryptAndDecodeSamples,
    kInitializeAudioDecoder,
    kInitializeVideoDecoder,
    kDeinitializeDecoder,
    kResetDecoder,
    kCount
};

// Media calls get the watchdog's short bound; the others its long one.
constexpr bool isMediaCall(CdmCall call) {
    return call >= CdmCall::kDecrypt && call < CdmCall::kCount;
}

// The interface's own name for the call ("dlopen" for opening the library).
// A static string: a signal handler may write it.
constexpr const char* nameOf(CdmCall call) {
    switch (call) {
        case CdmCall::kOpenLibrary:
            return "dlopen";
        case CdmCall::kInitializeCdmModule:
            return "InitializeCdmModule";
        case CdmCall::kCreateCdmInstance:
            return "CreateCdmInstance";
        case CdmCall::kInitialize:
            return "Initialize";
        case CdmCall::kGetCdmVersion:
            return "GetCdmVersion";
        case CdmCall::kDestroy:
            return "Destroy";
        case CdmCall::kDeinitializeCdmModule:
            return "DeinitializeCdmModule";
        case CdmCall::kSetServerCertificate:
            return "SetServerCertificate";
        case CdmCall::kCreateSessionAndGenerateRequest:
            return "CreateSessionAndGenerateRequest";
        case CdmCall::kLoadSession:
            return "LoadSession";
        case CdmCall::kUpdateSession:
            return "UpdateSession";
        case CdmCall::kCloseSession:
            return "CloseSession";
        case CdmCall::kRemoveSession:
            return "RemoveSession";
        case CdmCall::kTimerExpired:
            return "TimerExpired";
        case CdmCall::kOnPlatformChallengeResponse:
            return "OnPlatformChallengeResponse";
        case CdmCall::kOnQueryOutputProtectionStatus:
            return "OnQueryOutputProtectionStatus";
        case CdmCall::kOnStorageId:
            return "OnStorageId";
        case CdmCall::kDecrypt:
            return "Decrypt";
        case CdmCall::kDecryptAndDecodeFrame:
            return "DecryptAndDecodeFrame";
        case CdmCall::kDecryptAndDecodeSamples:
            return "DecryptAndDecodeSamples";
        case CdmCall::kInitializeAudioDecoder:
            return "InitializeAudioDecoder";
        case CdmCall::kInitializeVideoDecoder:
            return "InitializeVideoDecoder";
        case CdmCall::kDeinitializeDecoder:
            return "DeinitializeDecoder";
        case CdmCall::kResetDecoder:
            return "ResetDecoder";
        case CdmCall::kNone:
        case CdmCall::kCount:
            break;
    }
    return "?";
}

}  // namespace media
