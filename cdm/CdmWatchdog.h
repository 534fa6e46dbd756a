#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "cdm/CdmCall.h"
#include "cdm/CdmCallSlots.h"

namespace media {

// Watches the calls into the CDM, a closed library that may hang: each call
// is bracketed by a Watch, and a thread of its own reports the first call
// still running past its bound. The thread sleeps while no call runs and
// otherwise wakes at the earliest deadline (and at most about once per media
// bound while calls keep coming): no polling.
class CdmWatchdog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr const char* kThreadName = "cdm-watchdog";

    struct Bounds {
        // Decrypting a sample, decoding a frame, the decoders' set-up.
        std::chrono::milliseconds media;
        // Everything else: bring-up, sessions, timers, teardown.
        std::chrono::milliseconds other;
        // The bounds for --cdm-call-timeout: media calls get it, the others
        // kOtherFactor times as long (a CDM's bring-up and license work
        // may write its files and run far longer than a frame).
        static constexpr int kOtherFactor = 5;
        static Bounds forTimeout(std::chrono::milliseconds timeout) {
            return {timeout, timeout * kOtherFactor};
        }
    };

    struct Overrun {
        CdmCall call;
        // How long it had run when the watchdog saw it.
        std::chrono::milliseconds ran;
    };
    // Runs on the watchdog's thread, at most once: the daemon ends there.
    // Should it return, nothing is watched any more.
    using OnOverrun = std::function<void(const Overrun&)>;

    // Ends a call's watch when it goes; empty for a call nobody watches.
    class Watch {
    public:
        Watch() = default;
        Watch(CdmWatchdog* watchdog, size_t slot) : watchdog_(watchdog), slot_(slot) {}
        ~Watch() {
            if (watchdog_ != nullptr) {
                watchdog_->slots_.close(slot_);
            }
        }
        Watch(Watch&& other) noexcept : watchdog_(other.watchdog_), slot_(other.slot_) {
            other.watchdog_ = nullptr;
        }
        Watch& operator=(Watch&&) = delete;
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        CdmWatchdog* watchdog_ = nullptr;
        size_t slot_ = CdmCallSlots::kNoSlot;
    };

    // Starts the thread.
    CdmWatchdog(Bounds bounds, OnOverrun onOverrun);
    // Stops and joins the thread; no Watch may outlive it.
    ~CdmWatchdog();
    CdmWatchdog(const CdmWatchdog&) = delete;
    CdmWatchdog& operator=(const CdmWatchdog&) = delete;

    // Any thread: from now until the Watch goes, `call` is running.
    Watch watch(CdmCall call);

    const Bounds& bounds() const { return bounds_; }
    std::chrono::milliseconds boundOf(CdmCall call) const {
        return isMediaCall(call) ? bounds_.media : bounds_.other;
    }

    // Async-signal-safe: the calls running now, up to `capacity` of them.
    size_t callsInProgress(CdmCall* calls, size_t capacity) const {
        return slots_.inProgress(calls, capacity);
    }

private:
    uint64_t nowUs() const;
    void run();

    const Bounds bounds_;
    const OnOverrun onOverrun_;
    const Clock::time_point epoch_;
    CdmCallSlots slots_;
    // The deadline the thread sleeps until (kNever: until kicked). A call due
    // earlier kicks it.
    std::atomic<uint64_t> wakeAtUs_{CdmCallSlots::kNever};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool kicked_ = false;    // under mutex_
    bool stopping_ = false;  // under mutex_
    // Last: started once everything it reads exists.
    std::thread thread_;
};

}  // namespace media
