#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cdm/ContentDecryptionModule.h"
#include "protocol/Bytes.h"

// A host for the development CDM in tests: one object with every host face
// (as the daemon's adapter has), recording what the CDM calls. Calls may come
// from the CDM's own thread, so everything recorded is under the mutex.
class FakeHost : public cdm::Host_8, public cdm::Host_9, public cdm::Host_10, public cdm::Host_11 {
public:
    enum class Allocation { kOwned, kNull, kTooSmall, kPreset };
    enum class Storage { kSync, kAsync, kNeverReads, kNone };

    struct Event {
        explicit Event(std::string what,
                       uint32_t promise = 0,
                       std::optional<std::string> sessionId = std::nullopt,
                       uint32_t code = 0,
                       std::string payload = {})
            : what(std::move(what)),
              promise(promise),
              sessionId(std::move(sessionId)),
              code(code),
              payload(std::move(payload)) {}

        std::string what;  // "resolve-new", "resolve", "reject", "message", "keys", "metric", ...
        uint32_t promise = 0;
        std::optional<std::string> sessionId;  // nullopt: a NULL id
        uint32_t code = 0;        // exception, error, message type, key status or metric name
        uint64_t value = 0;       // metric value, timer delay
        void* context = nullptr;  // timer context
        cdm::Time time = 0;       // expiry
        std::string payload;      // message text
        std::vector<Bytes> keyIds;
        std::vector<cdm::KeyStatus> keyStatuses;
        std::thread::id thread;
    };

    explicit FakeHost(std::vector<int> versions = {8, 9, 10, 11});
    ~FakeHost() override;

    // The GetCdmHostFunc: the face of the version asked for, converted to
    // that Host_N before void*.
    static void* getHost(int version, void* userData);

    // Waits (at most a few seconds) until `count` events named `what` arrived.
    bool waitFor(const std::string& what, size_t count = 1);
    std::vector<Event> events() const;
    std::vector<Event> eventsOf(const std::string& what) const;
    std::vector<int> hostVersionsAsked() const;

    void setAllocation(Allocation mode, uint8_t* preset = nullptr, uint32_t capacity = 0);
    uint32_t buffersCreated() const;
    uint32_t buffersDestroyed() const;
    void setStorage(Storage mode);
    Storage storageMode() const;
    std::optional<Bytes> storedFile(const std::string& name) const;
    int filesOpen() const;

    // The wall clock the CDM sees; 0 until set.
    void setWallTime(cdm::Time time);
    // The contexts of the timers set since the last call, in order: the test
    // fires them by calling TimerExpired itself.
    std::vector<void*> takeTimers();

    // Every face.
    cdm::Buffer* Allocate(uint32_t capacity) override;
    void SetTimer(int64_t delay_ms, void* context) override;
    cdm::Time GetCurrentWallTime() override;
    void OnInitialized(bool success) override;
    void OnResolveKeyStatusPromise(uint32_t promise_id, cdm::KeyStatus key_status) override;
    void OnResolveNewSessionPromise(uint32_t promise_id,
                                    const char* session_id,
                                    uint32_t size) override;
    void OnResolvePromise(uint32_t promise_id) override;
    void OnRejectPromise(uint32_t promise_id,
                         cdm::Error error,
                         uint32_t,
                         const char*,
                         uint32_t) override;
    void OnRejectPromise(uint32_t promise_id,
                         cdm::Exception exception,
                         uint32_t,
                         const char*,
                         uint32_t) override;
    void OnSessionMessage(const char* session_id,
                          uint32_t session_id_size,
                          cdm::MessageType message_type,
                          const char* message,
                          uint32_t message_size,
                          const char* legacy_destination_url,
                          uint32_t legacy_destination_url_length) override;
    void OnSessionMessage(const char* session_id,
                          uint32_t session_id_size,
                          cdm::MessageType message_type,
                          const char* message,
                          uint32_t message_size) override;
    void OnSessionKeysChange(const char* session_id,
                             uint32_t session_id_size,
                             bool has_additional_usable_key,
                             const cdm::KeyInformation* keys_info,
                             uint32_t keys_info_count) override;
    void OnExpirationChange(const char* session_id,
                            uint32_t session_id_size,
                            cdm::Time new_expiry_time) override;
    void OnSessionClosed(const char* session_id, uint32_t session_id_size) override;
    void OnLegacySessionError(const char*, uint32_t, cdm::Error, uint32_t, const char*, uint32_t)
        override {}
    void SendPlatformChallenge(const char*, uint32_t, const char*, uint32_t) override {}
    void EnableOutputProtection(uint32_t) override {}
    void QueryOutputProtectionStatus() override {}
    void OnDeferredInitializationDone(cdm::StreamType, cdm::Status) override {}
    cdm::FileIO* CreateFileIO(cdm::FileIOClient* client) override;
    void RequestStorageId(uint32_t) override {}
    void ReportMetrics(cdm::MetricName metric_name, uint64_t value) override;

private:
    class Buffer;
    class FileIO;
    friend class Buffer;
    friend class FileIO;

    void record(Event event);
    // Runs a FileIO completion now or from another thread, as configured.
    void complete(std::function<void()> completion);

    const std::vector<int> versions_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<int> asked_;
    Allocation allocation_ = Allocation::kOwned;
    uint8_t* preset_ = nullptr;
    uint32_t presetCapacity_ = 0;
    uint32_t buffersCreated_ = 0;
    uint32_t buffersDestroyed_ = 0;
    Storage storage_ = Storage::kSync;
    std::map<std::string, Bytes> files_;
    std::vector<std::unique_ptr<FileIO>>
        fileIos_;  // kept to the end: async completions may still run
    std::vector<std::thread> completionThreads_;
    cdm::Time wallTime_ = 0;
    std::vector<void*> timers_;
};

// A decrypted block that releases its buffer like a host would.
class FakeBlock : public cdm::DecryptedBlock {
public:
    ~FakeBlock() override {
        if (buffer_) {
            buffer_->Destroy();
        }
    }
    void SetDecryptedBuffer(cdm::Buffer* buffer) override { buffer_ = buffer; }
    cdm::Buffer* DecryptedBuffer() override { return buffer_; }
    void SetTimestamp(int64_t timestamp) override { timestamp_ = timestamp; }
    int64_t Timestamp() const override { return timestamp_; }

    Bytes bytes() const {
        return buffer_ ? Bytes(buffer_->Data(), buffer_->Data() + buffer_->Size()) : Bytes();
    }

private:
    cdm::Buffer* buffer_ = nullptr;
    int64_t timestamp_ = -1;
};

// Sets (or with null, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};
