#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cdm/ContentDecryptionModule.h"
#include "clearkeycdm/CdmHost.h"
#include "clearkeycdm/Trace.h"
#include "protocol/Bytes.h"

// A small file kept through the host's storage: the decimal count of
// initialisations. Each run opens it, reads it, writes it back incremented
// and closes it, so the host's FileIO is exercised the way a real CDM uses it.
//
// The host may complete each FileIO call synchronously, inside the call, or
// later from a thread of its own. Completions are queued and worked off by
// whichever thread is driving, so the CDM never calls into a FileIO from
// inside one of that FileIO's own calls, and Close() in particular never runs
// while the host is still inside Write().
class StateFile final : public cdm::FileIOClient {
public:
    static constexpr char kFileName[] = "clearkey_state";
    // A longer file is not ours; it reads as a count of zero.
    static constexpr size_t kMaxContentSize = 9;

    // `done` receives the count written, or nullopt when the storage failed.
    StateFile(CdmHost& host,
              const InstanceTrace& trace,
              std::function<void(std::optional<uint32_t>)> done);
    ~StateFile() override;

    // Starts a run unless one is in progress.
    void start();

    // Ends any run: closes the FileIO and drops later completions. Waits for
    // a completion being handled on another thread. Called before the
    // instance goes away.
    void abandon();

    void OnOpenComplete(Status status) override;
    void OnReadComplete(Status status, const uint8_t* data, uint32_t size) override;
    void OnWriteComplete(Status status) override;

private:
    enum class Step { kIdle, kOpening, kReading, kWriting };
    enum class EventKind { kStart, kOpened, kRead, kWritten };
    struct Event {
        EventKind kind;
        Status status;
        Bytes data;
    };

    void post(Event event);
    void handle(const Event& event);
    void finish(std::optional<uint32_t> count);

    CdmHost& host_;
    const InstanceTrace& trace_;
    std::function<void(std::optional<uint32_t>)> done_;

    std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<Event> events_;
    bool driving_ = false;
    std::thread::id driver_;
    bool abandoned_ = false;

    // Touched only by the driving thread.
    Step step_ = Step::kIdle;
    cdm::FileIO* file_ = nullptr;
    uint32_t count_ = 0;
    std::string content_;
};
