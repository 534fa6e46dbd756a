#pragma once

#include "cdm/ContentDecryptionModule.h"

namespace checkcdm {

// Every host face a CDM may ask for, with methods that do nothing harmful:
// a CDM may call the host from CreateCdmInstance (the time, a timer), and
// a version-11 CDM asks for Host_11 whatever it was created as. Timers
// never fire and files never open: the probe only creates and destroys.
class StubHost final : public cdm::Host_8,
                       public cdm::Host_9,
                       public cdm::Host_10,
                       public cdm::Host_11 {
public:
    StubHost() = default;
    ~StubHost() override = default;

    // GetCdmHostFunc: user_data is the StubHost.
    static void* getHost(int version, void* userData);

    cdm::Buffer* Allocate(uint32_t capacity) override;
    void SetTimer(int64_t, void*) override {}
    cdm::Time GetCurrentWallTime() override;
    void OnInitialized(bool) override {}
    void OnResolveKeyStatusPromise(uint32_t, cdm::KeyStatus) override {}
    void OnResolveNewSessionPromise(uint32_t, const char*, uint32_t) override {}
    void OnResolvePromise(uint32_t) override {}
    void OnRejectPromise(uint32_t, cdm::Error, uint32_t, const char*, uint32_t) override {}
    void OnRejectPromise(uint32_t, cdm::Exception, uint32_t, const char*, uint32_t) override {}
    void OnSessionMessage(const char*,
                          uint32_t,
                          cdm::MessageType,
                          const char*,
                          uint32_t,
                          const char*,
                          uint32_t) override {}
    void OnSessionMessage(const char*, uint32_t, cdm::MessageType, const char*, uint32_t) override {
    }
    void OnSessionKeysChange(const char*,
                             uint32_t,
                             bool,
                             const cdm::KeyInformation*,
                             uint32_t) override {}
    void OnExpirationChange(const char*, uint32_t, cdm::Time) override {}
    void OnSessionClosed(const char*, uint32_t) override {}
    void OnLegacySessionError(const char*, uint32_t, cdm::Error, uint32_t, const char*, uint32_t)
        override {}
    void SendPlatformChallenge(const char*, uint32_t, const char*, uint32_t) override {}
    void EnableOutputProtection(uint32_t) override {}
    void QueryOutputProtectionStatus() override {}
    void OnDeferredInitializationDone(cdm::StreamType, cdm::Status) override {}
    cdm::FileIO* CreateFileIO(cdm::FileIOClient* client) override;
    void RequestStorageId(uint32_t) override {}
    void ReportMetrics(cdm::MetricName, uint64_t) override {}

    StubHost(const StubHost&) = delete;
    StubHost& operator=(const StubHost&) = delete;
};

}  // namespace checkcdm
