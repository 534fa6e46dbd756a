// A stand-in CDM library for the checker's tests: the four entry points
// (CreateCdmInstance left out with FIXTURE_NO_CREATE) and instances that do
// nothing. CreateCdmInstance answers as CHECK_CDM_FIXTURE says:
//   unset     accepts interface 10
//   "10,11"   accepts the listed versions (10 and 11 only)
//   "none"    accepts nothing
//   "crash"   dies of SIGSEGV
//   "10,crash:11"  accepts 10, dies when asked for 11 (as a CDM of the old,
//             incompatible interface 11 may, given a current Host_11)
//   "hang"    never returns
// An accepted instance asks for its host and calls it, as a real CDM may do
// from CreateCdmInstance: a wrong host face would crash here.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cdm/ContentDecryptionModule.h"

#ifndef FIXTURE_NO_CREATE
namespace {

// Interfaces 10 and 11 share every slot and signature.
template <typename Interface>
class DummyCdm final : public Interface {
public:
    void Initialize(bool, bool, bool) override {}
    void GetStatusForPolicy(uint32_t, const cdm::Policy&) override {}
    void SetServerCertificate(uint32_t, const uint8_t*, uint32_t) override {}
    void CreateSessionAndGenerateRequest(uint32_t,
                                         cdm::SessionType,
                                         cdm::InitDataType,
                                         const uint8_t*,
                                         uint32_t) override {}
    void LoadSession(uint32_t, cdm::SessionType, const char*, uint32_t) override {}
    void UpdateSession(uint32_t, const char*, uint32_t, const uint8_t*, uint32_t) override {}
    void CloseSession(uint32_t, const char*, uint32_t) override {}
    void RemoveSession(uint32_t, const char*, uint32_t) override {}
    void TimerExpired(void*) override {}
    cdm::Status Decrypt(const cdm::InputBuffer_2&, cdm::DecryptedBlock*) override {
        return cdm::kDecryptError;
    }
    cdm::Status InitializeAudioDecoder(const cdm::AudioDecoderConfig_2&) override {
        return cdm::kInitializationError;
    }
    cdm::Status InitializeVideoDecoder(const cdm::VideoDecoderConfig_2&) override {
        return cdm::kInitializationError;
    }
    void DeinitializeDecoder(cdm::StreamType) override {}
    void ResetDecoder(cdm::StreamType) override {}
    cdm::Status DecryptAndDecodeFrame(const cdm::InputBuffer_2&, cdm::VideoFrame*) override {
        return cdm::kDecodeError;
    }
    cdm::Status DecryptAndDecodeSamples(const cdm::InputBuffer_2&, cdm::AudioFrames*) override {
        return cdm::kDecodeError;
    }
    void OnPlatformChallengeResponse(const cdm::PlatformChallengeResponse&) override {}
    void OnQueryOutputProtectionStatus(cdm::QueryResult, uint32_t, uint32_t) override {}
    void OnStorageId(uint32_t, const uint8_t*, uint32_t) override {}
    void Destroy() override {}
};

DummyCdm<cdm::ContentDecryptionModule_10> cdm10;
DummyCdm<cdm::ContentDecryptionModule_11> cdm11;

std::string mode() {
    const char* value = std::getenv("CHECK_CDM_FIXTURE");
    return value ? value : "10";
}

// Whether the comma-separated list has the entry v.
bool listed(const std::string& list, const std::string& v) {
    size_t start = 0;
    while (true) {
        const size_t end = list.find(',', start);
        if (list.substr(start, end == std::string::npos ? end : end - start) == v) {
            return true;
        }
        if (end == std::string::npos) {
            return false;
        }
        start = end + 1;
    }
}

}  // namespace
#endif

extern "C" {

CDM_EXPORT void InitializeCdmModule_4() {}
CDM_EXPORT void DeinitializeCdmModule() {}
CDM_EXPORT const char* GetCdmVersion() {
    return "check-cdm-fixture 1.0";
}

#ifndef FIXTURE_NO_CREATE
CDM_EXPORT void* CreateCdmInstance(int version,
                                   const char* key_system,
                                   uint32_t key_system_size,
                                   GetCdmHostFunc get_host,
                                   void* user_data) {
    const std::string how = mode();
    if (how == "crash" || listed(how, "crash:" + std::to_string(version))) {
        raise(SIGSEGV);
    }
    if (how == "hang") {
        while (true) {
            pause();
        }
    }
    if (std::string(key_system, key_system_size) != "com.widevine.alpha" ||
        !listed(how, std::to_string(version))) {
        return nullptr;
    }
    if (version == 10) {
        auto* host = static_cast<cdm::Host_10*>(get_host(10, user_data));
        if (!host) {
            return nullptr;
        }
        host->SetTimer(1000, nullptr);
        host->GetCurrentWallTime();
        return static_cast<cdm::ContentDecryptionModule_10*>(&cdm10);
    }
    if (version == 11) {
        auto* host = static_cast<cdm::Host_11*>(get_host(11, user_data));
        if (!host) {
            return nullptr;
        }
        host->ReportMetrics(cdm::kSdkVersion, 1);
        return static_cast<cdm::ContentDecryptionModule_11*>(&cdm11);
    }
    return nullptr;
}
#endif

}  // extern "C"

#ifdef FIXTURE_WITH_DEPENDENCY
extern "C" int checkCdmFixtureDependency();
// Keeps the DT_NEEDED entry: the linker drops unused ones with --as-needed.
extern "C" CDM_EXPORT int checkCdmFixtureUsesDependency() {
    return checkCdmFixtureDependency();
}
#endif
