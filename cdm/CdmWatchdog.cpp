#include "cdm/CdmWatchdog.h"

#include <pthread.h>

#include <utility>

namespace media {

CdmWatchdog::CdmWatchdog(Bounds bounds, OnOverrun onOverrun)
    : bounds_(bounds),
      onOverrun_(std::move(onOverrun)),
      epoch_(Clock::now()),
      thread_([this] { run(); }) {}

CdmWatchdog::~CdmWatchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_one();
    thread_.join();
}

uint64_t CdmWatchdog::nowUs() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch_).count());
}

CdmWatchdog::Watch CdmWatchdog::watch(CdmCall call) {
    const uint64_t deadline =
        nowUs() + static_cast<uint64_t>(std::chrono::microseconds(boundOf(call)).count());
    const size_t slot = slots_.open(call, deadline);
    if (slot == CdmCallSlots::kNoSlot) {
        return {};
    }
    // The slot is written before the wake time is read, and the thread writes
    // the wake time before it scans the slots: one of the two sees the other.
    if (deadline < wakeAtUs_.load()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            kicked_ = true;
        }
        changed_.notify_one();
    }
    return {this, slot};
}

void CdmWatchdog::run() {
    // Named, so that it shows in /proc and in a debugger.
    ::pthread_setname_np(::pthread_self(), kThreadName);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const bool kicked = std::exchange(kicked_, false);
        wakeAtUs_.store(CdmCallSlots::kNever);
        const uint64_t now = nowUs();
        const CdmCallSlots::Scan scan = slots_.scan(now);
        if (scan.overdue != CdmCall::kNone) {
            const auto bound = std::chrono::microseconds(boundOf(scan.overdue));
            const auto started = scan.overdueDeadline - static_cast<uint64_t>(bound.count());
            const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::microseconds(now - started));
            lock.unlock();
            onOverrun_({scan.overdue, ran});
            return;
        }
        uint64_t wakeAt = scan.earliest;
        // Woken for a call that has already returned: calls are coming, so
        // look again one media bound on instead of being woken for each.
        if (wakeAt == CdmCallSlots::kNever && kicked) {
            wakeAt = now + static_cast<uint64_t>(std::chrono::microseconds(bounds_.media).count());
        }
        wakeAtUs_.store(wakeAt);
        const auto woken = [this] { return kicked_ || stopping_; };
        if (wakeAt == CdmCallSlots::kNever) {
            changed_.wait(lock, woken);
        } else {
            changed_.wait_until(lock, epoch_ + std::chrono::microseconds(wakeAt), woken);
        }
    }
}

}  // namespace media
