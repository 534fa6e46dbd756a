#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "cdm/ContentDecryptionModule.h"
#include "clearkeycdm/ContentKey.h"
#include "clearkeycdm/Trace.h"

// The host as the engine sees it, the same whatever the interface version.
// Each call is traced, then handed to the version's host (HostAdapter.h),
// except currentWallTime(): asked at every decrypt under renewal, it would
// bury the trace. Never call it with a CDM lock held: the host may call
// straight back in.
class CdmHost {
public:
    explicit CdmHost(const InstanceTrace& trace) : trace_(trace) {}
    virtual ~CdmHost() = default;
    CdmHost(const CdmHost&) = delete;
    CdmHost& operator=(const CdmHost&) = delete;

    virtual int version() const = 0;

    cdm::Buffer* allocate(uint32_t capacity);
    void setTimer(int64_t delayMs, void* context);
    cdm::Time currentWallTime();
    // Version 10 on; earlier hosts have no such callback.
    void onInitialized(bool success);
    // Version 11 on; earlier hosts have no such callback.
    void reportMetrics(cdm::MetricName name, uint64_t value);
    void resolveKeyStatus(uint32_t promiseId, cdm::KeyStatus status);
    void resolveNewSession(uint32_t promiseId, std::string_view sessionId);
    // Resolves with a NULL session id: the answer to loading an unknown session.
    void resolveNewSessionWithoutId(uint32_t promiseId);
    void resolve(uint32_t promiseId);
    // Version 8 receives the matching legacy cdm::Error.
    void reject(uint32_t promiseId, cdm::Exception exception, std::string_view message);
    void sessionMessage(std::string_view sessionId,
                        cdm::MessageType type,
                        std::string_view message);
    // Reports every key with one status; has_additional_usable_key is set
    // when it is kUsable.
    void keysChange(std::string_view sessionId,
                    const std::vector<ContentKey>& keys,
                    cdm::KeyStatus status = cdm::kUsable);
    void expirationChange(std::string_view sessionId, cdm::Time expiry);
    void sessionClosed(std::string_view sessionId);
    cdm::FileIO* createFileIO(cdm::FileIOClient* client);

protected:
    virtual cdm::Buffer* doAllocate(uint32_t capacity) = 0;
    virtual void doSetTimer(int64_t delayMs, void* context) = 0;
    virtual cdm::Time doGetCurrentWallTime() = 0;
    virtual void doOnInitialized(bool success) = 0;
    virtual void doReportMetrics(cdm::MetricName name, uint64_t value) = 0;
    virtual void doResolveKeyStatus(uint32_t promiseId, cdm::KeyStatus status) = 0;
    virtual void doResolveNewSession(uint32_t promiseId, const char* id, uint32_t size) = 0;
    virtual void doResolve(uint32_t promiseId) = 0;
    virtual void doReject(uint32_t promiseId,
                          cdm::Exception exception,
                          const char* message,
                          uint32_t size) = 0;
    virtual void doSessionMessage(const char* id,
                                  uint32_t idSize,
                                  cdm::MessageType type,
                                  const char* message,
                                  uint32_t size) = 0;
    virtual void doKeysChange(const char* id,
                              uint32_t idSize,
                              bool hasAdditionalUsableKey,
                              const cdm::KeyInformation* keys,
                              uint32_t count) = 0;
    virtual void doExpirationChange(const char* id, uint32_t size, cdm::Time expiry) = 0;
    virtual void doSessionClosed(const char* id, uint32_t size) = 0;
    virtual cdm::FileIO* doCreateFileIO(cdm::FileIOClient* client) = 0;

private:
    const InstanceTrace& trace_;
};
