/*
 * Forwards each engine host call, made through the CdmHost virtuals, to one concrete host
 * interface type, and picks the call form at compile time from Host::kVersion. Version 8 differs
 * most: key-status promises resolve as plain promises, rejections carry a translated cdm::Error,
 * and session messages take two extra trailing arguments. Calls a version lacks (OnInitialized
 * before 10, ReportMetrics before 11) are dropped, and their arguments are discarded.
 */
#pragma once

#include "cdm/ContentDecryptionModule.h"
#include "clearkeycdm/CdmHost.h"

// The engine's host calls mapped onto one version's host interface: argument
// forms differ, behaviour does not.
template <typename Host>
class HostAdapter final : public CdmHost {
public:
    HostAdapter(Host* host, const InstanceTrace& trace) : CdmHost(trace), host_(host) {}

    int version() const override { return Host::kVersion; }

private:
    // Version 8 alone takes the legacy forms below; every other version uses the current
    // signatures.
    static constexpr bool kLegacy = Host::kVersion == 8;

    // Maps a current exception onto the version 8 error enum; for example, kExceptionTypeError
    // becomes kInvalidAccessError.
    static cdm::Error legacyError(cdm::Exception exception) {
        switch (exception) {
            case cdm::kExceptionTypeError:
                return cdm::kInvalidAccessError;
            case cdm::kExceptionNotSupportedError:
                return cdm::kNotSupportedError;
            case cdm::kExceptionInvalidStateError:
                return cdm::kInvalidStateError;
            case cdm::kExceptionQuotaExceededError:
                return cdm::kQuotaExceededError;
        }
        // Reached only for an exception value outside the four listed cases, which then reports as
        // kUnknownError.
        return cdm::kUnknownError;
    }

    cdm::Buffer* doAllocate(uint32_t capacity) override { return host_->Allocate(capacity); }

    void doSetTimer(int64_t delayMs, void* context) override { host_->SetTimer(delayMs, context); }

    cdm::Time doGetCurrentWallTime() override { return host_->GetCurrentWallTime(); }

    void doOnInitialized(bool success) override {
        // if constexpr keeps the call out of instantiations for older hosts, so a Host type
        // without OnInitialized still compiles.
        if constexpr (Host::kVersion >= 10) {
            host_->OnInitialized(success);
        } else {
            (void)success;
        }
    }

    void doReportMetrics(cdm::MetricName name, uint64_t value) override {
        if constexpr (Host::kVersion >= 11) {
            host_->ReportMetrics(name, value);
        } else {
            (void)name;
            (void)value;
        }
    }

    void doResolveKeyStatus(uint32_t promiseId, cdm::KeyStatus status) override {
        // Version 8 has no key-status resolve, so the status is dropped and the promise resolves
        // without a value.
        if constexpr (kLegacy) {
            (void)status;
            host_->OnResolvePromise(promiseId);
        } else {
            host_->OnResolveKeyStatusPromise(promiseId, status);
        }
    }

    void doResolveNewSession(uint32_t promiseId, const char* id, uint32_t size) override {
        host_->OnResolveNewSessionPromise(promiseId, id, size);
    }

    void doResolve(uint32_t promiseId) override { host_->OnResolvePromise(promiseId); }

    void doReject(uint32_t promiseId,
                  cdm::Exception exception,
                  const char* message,
                  uint32_t size) override {
        if constexpr (kLegacy) {
            // The 0 is the system code passed with every rejection, in both forms.
            host_->OnRejectPromise(promiseId, legacyError(exception), 0, message, size);
        } else {
            host_->OnRejectPromise(promiseId, exception, 0, message, size);
        }
    }

    void doSessionMessage(const char* id,
                          uint32_t idSize,
                          cdm::MessageType type,
                          const char* message,
                          uint32_t size) override {
        if constexpr (kLegacy) {
            // The version 8 signature takes two more arguments, always given here as null and
            // zero.
            host_->OnSessionMessage(id, idSize, type, message, size, nullptr, 0);
        } else {
            host_->OnSessionMessage(id, idSize, type, message, size);
        }
    }

    void doKeysChange(const char* id,
                      uint32_t idSize,
                      bool hasAdditionalUsableKey,
                      const cdm::KeyInformation* keys,
                      uint32_t count) override {
        host_->OnSessionKeysChange(id, idSize, hasAdditionalUsableKey, keys, count);
    }

    void doExpirationChange(const char* id, uint32_t size, cdm::Time expiry) override {
        host_->OnExpirationChange(id, size, expiry);
    }

    void doSessionClosed(const char* id, uint32_t size) override {
        host_->OnSessionClosed(id, size);
    }

    cdm::FileIO* doCreateFileIO(cdm::FileIOClient* client) override {
        return host_->CreateFileIO(client);
    }

    // The host interface pointer given at construction; every call is forwarded through it.
    Host* const host_;
};
