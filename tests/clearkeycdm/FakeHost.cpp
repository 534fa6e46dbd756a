/*
 * Test double for the CDM's host. It serves the Host_8 to Host_11 interfaces and turns each call
 * from the CDM into an Event appended under mutex_, waking waitFor so a test can block until
 * enough events of one kind have arrived. Allocate hands out Buffers in a mode the test picks and
 * counts them. CreateFileIO hands out host-owned FileIOs, whose Open, Read and Write finish inline
 * or on a new thread per call depending on the storage mode, and which write into the host's file
 * map. A FileIO's lock is always taken before the host's, and the destructor joins every
 * completion thread.
 */
#include "tests/clearkeycdm/FakeHost.h"

#include <algorithm>
#include <utility>

class FakeHost::Buffer final : public cdm::Buffer {
public:
    // With memory null the buffer allocates and owns capacity bytes; otherwise it wraps the
    // caller's memory, as kPreset does, and never frees it. owned_ is never resized after this, so
    // memory_ stays valid.
    Buffer(FakeHost& host, uint8_t* memory, uint32_t capacity)
        : host_(host), capacity_(capacity), memory_(memory) {
        if (!memory_) {
            owned_.resize(capacity);
            memory_ = owned_.data();
        }
    }
    // The count is bumped under the host's lock before the buffer deletes itself, so the host must
    // outlive every buffer it has handed out.
    void Destroy() override {
        {
            std::lock_guard<std::mutex> lock(host_.mutex_);
            ++host_.buffersDestroyed_;
        }
        delete this;
    }
    uint32_t Capacity() const override { return capacity_; }
    uint8_t* Data() override { return memory_; }
    void SetSize(uint32_t size) override { size_ = size; }
    uint32_t Size() const override { return size_; }

private:
    // Private so that a buffer can only end through Destroy(), which means each one must be
    // created with new.
    ~Buffer() override = default;

    FakeHost& host_;
    uint32_t capacity_;
    uint8_t* memory_;
    Bytes owned_;
    uint32_t size_ = 0;
};

// Completes each call inside it or from another thread. A recursive mutex is
// held while the client is called, so that once Close() returns no callback
// is running or will run, and the client may Close() from inside a callback.
class FakeHost::FileIO final : public cdm::FileIO {
public:
    FileIO(FakeHost& host, cdm::FileIOClient* client) : host_(host), client_(client) {}

    // The name is copied because an async completion may run after the caller's pointer is gone.
    // name_ is set only when the completion runs, so a Read() or Write() issued before then uses
    // the previous name.
    void Open(const char* name, uint32_t size) override {
        const Call call(*this);
        host_.complete([this, name = std::string(name, size)] {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            // Close() clears client_ under the same lock, so a completion that arrives after
            // Close() delivers nothing.
            if (!client_) {
                return;
            }
            name_ = name;
            client_->OnOpenComplete(cdm::FileIOClient::kSuccess);
        });
    }

    void Read() override {
        const Call call(*this);
        // In this mode OnReadComplete is never called, and the client is left waiting.
        if (host_.storageMode() == Storage::kNeverReads) {
            return;
        }
        host_.complete([this] {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (!client_) {
                return;
            }
            // A file that was never written reads as success with a null pointer and size 0, the
            // same as an empty file.
            const Bytes content = host_.storedFile(name_).value_or(Bytes());
            client_->OnReadComplete(cdm::FileIOClient::kSuccess,
                                    content.empty() ? nullptr : content.data(),
                                    static_cast<uint32_t>(content.size()));
        });
    }

    void Write(const uint8_t* data, uint32_t size) override {
        const Call call(*this);
        // The data is copied because the caller's buffer only needs to last for this call.
        host_.complete([this, content = Bytes(data, data + size)] {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (!client_) {
                return;
            }
            {
                // The host lock is released before the callback so the client can call back into
                // the host, whose mutex is not recursive, without deadlocking.
                std::lock_guard<std::mutex> hostLock(host_.mutex_);
                host_.files_[name_] = content;
            }
            client_->OnWriteComplete(cdm::FileIOClient::kSuccess);
        });
    }

    void Close() override {
        const Call call(*this);
        // Blocks until a completion on another thread has finished its callback; on the
        // completion's own thread the recursive mutex lets this through. The host still owns the
        // object afterwards, so completions that are still queued find client_ null instead of
        // freed memory.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        client_ = nullptr;
        std::lock_guard<std::mutex> hostLock(host_.mutex_);
        host_.record(Event("file-closed"));
    }

    bool open() const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return client_ != nullptr;
    }

private:
    // Notes a call made from inside another call of this FileIO on the same
    // thread, e.g. Close() from the completion that Write() is delivering: a
    // host whose Write() touches the object after the callback would break.
    class Call {
    public:
        explicit Call(FileIO& file) : file_(file) {
            // callMutex_ guards callers_; the host's lock is taken inside it only to record, since
            // record() expects mutex_ to be held.
            std::lock_guard<std::mutex> lock(file_.callMutex_);
            if (file_.callers_.count(std::this_thread::get_id()) != 0) {
                std::lock_guard<std::mutex> hostLock(file_.host_.mutex_);
                file_.host_.record(Event("file-reentered"));
            }
            // This is the per-thread depth of calls in progress; the destructor erases a thread at
            // zero, so the map holds only threads that are inside a call.
            ++file_.callers_[std::this_thread::get_id()];
        }
        ~Call() {
            std::lock_guard<std::mutex> lock(file_.callMutex_);
            if (--file_.callers_[std::this_thread::get_id()] == 0) {
                file_.callers_.erase(std::this_thread::get_id());
            }
        }

    private:
        FileIO& file_;
    };

    FakeHost& host_;
    mutable std::recursive_mutex mutex_;
    cdm::FileIOClient* client_;
    std::string name_;
    std::mutex callMutex_;
    std::map<std::thread::id, int> callers_;
};

FakeHost::FakeHost(std::vector<int> versions) : versions_(std::move(versions)) {}

FakeHost::~FakeHost() {
    // A completion may start the next one, so join until none is left.
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Swapping under the lock collects the threads added since the last pass, while the
            // joins run unlocked; a completion thread needs mutex_ to finish, so joining with the
            // lock held would deadlock.
            threads.swap(completionThreads_);
        }
        if (threads.empty()) {
            break;
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
}

// Every version asked is logged, even refused ones. A version gets a pointer only if it is both in
// versions_ and one of 8 to 11.
void* FakeHost::getHost(int version, void* userData) {
    auto* host = static_cast<FakeHost*>(userData);
    {
        std::lock_guard<std::mutex> lock(host->mutex_);
        host->asked_.push_back(version);
    }
    if (std::find(host->versions_.begin(), host->versions_.end(), version) ==
        host->versions_.end()) {
        return nullptr;
    }
    // Casting to the matching interface base matters because, with several bases, an interface's
    // subobject may sit at a different address from the FakeHost, and the caller uses the void* as
    // that interface.
    switch (version) {
        case 8:
            return static_cast<cdm::Host_8*>(host);
        case 9:
            return static_cast<cdm::Host_9*>(host);
        case 10:
            return static_cast<cdm::Host_10*>(host);
        case 11:
            return static_cast<cdm::Host_11*>(host);
        default:
            return nullptr;
    }
}

bool FakeHost::waitFor(const std::string& what, size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts matching events over the whole history, so count must include any recorded before
    // this call; returns false if fewer have arrived after 5 seconds.
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
        return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                                 [&](const Event& e) { return e.what == what; })) >=
               count;
    });
}

std::vector<FakeHost::Event> FakeHost::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<FakeHost::Event> FakeHost::eventsOf(const std::string& what) const {
    std::vector<Event> matching;
    // events() takes a copy under the lock, so the filtering runs unlocked.
    for (const Event& e : events()) {
        if (e.what == what) {
            matching.push_back(e);
        }
    }
    return matching;
}

std::vector<int> FakeHost::hostVersionsAsked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
}

void FakeHost::setAllocation(Allocation mode, uint8_t* preset, uint32_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    allocation_ = mode;
    preset_ = preset;
    presetCapacity_ = capacity;
}

uint32_t FakeHost::buffersCreated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffersCreated_;
}

uint32_t FakeHost::buffersDestroyed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffersDestroyed_;
}

void FakeHost::setStorage(Storage mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    storage_ = mode;
}

FakeHost::Storage FakeHost::storageMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return storage_;
}

std::optional<Bytes> FakeHost::storedFile(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto file = files_.find(name);
    if (file == files_.end()) {
        return std::nullopt;
    }
    return file->second;
}

int FakeHost::filesOpen() const {
    // A FileIO's lock comes before the host's (completions take them in that
    // order), so the host's lock is let go before asking each one.
    std::vector<const FileIO*> files;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::unique_ptr<FileIO>& f : fileIos_) {
            files.push_back(f.get());
        }
    }
    return static_cast<int>(
        std::count_if(files.begin(), files.end(), [](const FileIO* f) { return f->open(); }));
}

void FakeHost::setWallTime(cdm::Time time) {
    std::lock_guard<std::mutex> lock(mutex_);
    wallTime_ = time;
}

std::vector<void*> FakeHost::takeTimers() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Hands over the contexts of timers set since the last call and empties the list, so a test
    // fires each one once.
    return std::exchange(timers_, {});
}

// Takes no lock, because every caller already holds mutex_. The calling thread is stamped so that
// tests can check which thread a callback came on.
void FakeHost::record(Event event) {
    event.thread = std::this_thread::get_id();
    events_.push_back(std::move(event));
    changed_.notify_all();
}

// Outside kAsync the completion runs on the caller's thread after the lock is dropped, because
// completions take the host lock themselves. In kAsync each completion gets its own thread,
// started at once and joined in the destructor, so completions may run in any order.
void FakeHost::complete(std::function<void()> completion) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (storage_ != Storage::kAsync) {
        lock.unlock();
        completion();
        return;
    }
    completionThreads_.emplace_back(std::move(completion));
}

cdm::Buffer* FakeHost::Allocate(uint32_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The request is logged with its capacity even when it is refused. kNull returns before
    // counting, so buffersCreated() counts only buffers actually handed out.
    record(Event{"allocate", 0, std::nullopt, capacity});
    if (allocation_ == Allocation::kNull) {
        return nullptr;
    }
    ++buffersCreated_;
    switch (allocation_) {
        case Allocation::kNull:
            return nullptr;
        case Allocation::kTooSmall:
            // A request of 100 gets 99 bytes, and 0 stays at 0 instead of wrapping around.
            return new Buffer(*this, nullptr, capacity > 0 ? capacity - 1 : 0);
        case Allocation::kPreset:
            // The requested capacity is ignored: the preset memory is wrapped with
            // presetCapacity_.
            return new Buffer(*this, preset_, presetCapacity_);
        case Allocation::kOwned:
            break;
    }
    return new Buffer(*this, nullptr, capacity);
}

void FakeHost::SetTimer(int64_t delay_ms, void* context) {
    std::lock_guard<std::mutex> lock(mutex_);
    Event event{"timer"};
    event.value = static_cast<uint64_t>(delay_ms);
    event.context = context;
    record(std::move(event));
    timers_.push_back(context);
}

cdm::Time FakeHost::GetCurrentWallTime() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wallTime_;
}

void FakeHost::OnInitialized(bool success) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Success is stored as 1 or 0 in the same position that other events use for a status.
    record(Event{"initialized", 0, std::nullopt, success ? 1u : 0u});
}

void FakeHost::OnResolveKeyStatusPromise(uint32_t promise_id, cdm::KeyStatus key_status) {
    std::lock_guard<std::mutex> lock(mutex_);
    record(Event{"resolve-key-status", promise_id, std::nullopt, key_status});
}

void FakeHost::OnResolveNewSessionPromise(uint32_t promise_id,
                                          const char* session_id,
                                          uint32_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null session id is recorded as no value, which tests can tell apart from an empty one.
    record(Event{
        "resolve-new", promise_id,
        session_id ? std::optional<std::string>(std::string(session_id, size)) : std::nullopt});
}

void FakeHost::OnResolvePromise(uint32_t promise_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    record(Event{"resolve", promise_id});
}

// The system code and message are dropped; both overloads record "reject" with only the error or
// exception value.
void FakeHost::OnRejectPromise(uint32_t promise_id,
                               cdm::Error error,
                               uint32_t,
                               const char*,
                               uint32_t) {
    std::lock_guard<std::mutex> lock(mutex_);
    record(Event{"reject", promise_id, std::nullopt, error});
}

void FakeHost::OnRejectPromise(uint32_t promise_id,
                               cdm::Exception exception,
                               uint32_t,
                               const char*,
                               uint32_t) {
    std::lock_guard<std::mutex> lock(mutex_);
    record(Event{"reject", promise_id, std::nullopt, exception});
}

void FakeHost::OnSessionMessage(const char* session_id,
                                uint32_t session_id_size,
                                cdm::MessageType message_type,
                                const char* message,
                                uint32_t message_size,
                                const char* legacy_destination_url,
                                uint32_t legacy_destination_url_length) {
    std::lock_guard<std::mutex> lock(mutex_);
    Event event{"message", 0, std::string(session_id, session_id_size), message_type,
                std::string(message, message_size)};
    // Any non-null URL or nonzero length renames the event, so a test can see that a legacy URL
    // was passed; otherwise both overloads record the same event.
    if (legacy_destination_url || legacy_destination_url_length) {
        event.what = "message-with-legacy-url";
    }
    record(std::move(event));
}

void FakeHost::OnSessionMessage(const char* session_id,
                                uint32_t session_id_size,
                                cdm::MessageType message_type,
                                const char* message,
                                uint32_t message_size) {
    std::lock_guard<std::mutex> lock(mutex_);
    record(Event{"message", 0, std::string(session_id, session_id_size), message_type,
                 std::string(message, message_size)});
}

void FakeHost::OnSessionKeysChange(const char* session_id,
                                   uint32_t session_id_size,
                                   bool has_additional_usable_key,
                                   const cdm::KeyInformation* keys_info,
                                   uint32_t keys_info_count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Event event{"keys", 0, std::string(session_id, session_id_size), has_additional_usable_key};
    // The ids are copied so the event does not point into keys_info after the call; keyIds[i] and
    // keyStatuses[i] describe the same key, in the CDM's order.
    for (uint32_t i = 0; i < keys_info_count; ++i) {
        event.keyIds.emplace_back(keys_info[i].key_id,
                                  keys_info[i].key_id + keys_info[i].key_id_size);
        event.keyStatuses.push_back(keys_info[i].status);
    }
    record(std::move(event));
}

void FakeHost::OnExpirationChange(const char* session_id,
                                  uint32_t session_id_size,
                                  cdm::Time new_expiry_time) {
    std::lock_guard<std::mutex> lock(mutex_);
    Event event{"expiration", 0, std::string(session_id, session_id_size)};
    event.time = new_expiry_time;
    record(std::move(event));
}

void FakeHost::OnSessionClosed(const char* session_id, uint32_t session_id_size) {
    std::lock_guard<std::mutex> lock(mutex_);
    record(Event{"closed", 0, std::string(session_id, session_id_size)});
}

void FakeHost::ReportMetrics(cdm::MetricName metric_name, uint64_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    Event event{"metric", 0, std::nullopt, metric_name};
    event.value = value;
    record(std::move(event));
}

// Creation is logged even when kNone refuses it. The host keeps each FileIO until the host itself
// is destroyed; Close() only detaches the client, so pending completions can still reach the
// object.
cdm::FileIO* FakeHost::CreateFileIO(cdm::FileIOClient* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    record(Event{"create-file-io"});
    if (storage_ == Storage::kNone) {
        return nullptr;
    }
    fileIos_.push_back(std::make_unique<FileIO>(*this, client));
    return fileIos_.back().get();
}
