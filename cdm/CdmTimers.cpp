/*
 * Keeps a list of CDM timer deadlines behind one mutex and hands the due ones to the main loop.
 * set() may run on any thread: it records a deadline and bumps an eventfd counter so a waiting
 * loop wakes and recomputes its wait. The loop polls that descriptor, calls clearWake(), sleeps
 * for msUntilNext() and then runs what takeDue() returns. Timers set before enable() are dropped.
 */
#include "cdm/CdmTimers.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace media {

// The eventfd counter starts at zero; each set() adds one, which makes the descriptor readable.
CdmTimers::CdmTimers(Now now)
    : now_(std::move(now)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void CdmTimers::enable() {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = true;
}

void CdmTimers::set(CdmAdapter* adapter, int64_t delayMs, void* context) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!enabled_) {
            return;
        }
        // A negative delay means now; a huge one is clamped rather than overflowed.
        const int64_t clamped =
            std::clamp<int64_t>(delayMs, 0, std::numeric_limits<int32_t>::max());
        // A delay of -3 gives now; 5000000000 becomes INT32_MAX milliseconds, about 24.8 days.
        pending_.push_back({now_() + std::chrono::milliseconds(clamped), adapter, context});
    }
    const uint64_t one = 1;
    // A full counter already wakes the loop; nothing else can fail here.
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof(one));
}

void CdmTimers::drop(const CdmAdapter* adapter) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [&](const Pending& p) { return p.adapter == adapter; }),
                   pending_.end());
}

void CdmTimers::clearWake() {
    uint64_t count;
    // One read resets the whole counter to zero; with no wake pending the nonblocking read fails,
    // which is ignored.
    [[maybe_unused]] const ssize_t read = ::read(wake_.get(), &count, sizeof(count));
}

int CdmTimers::msUntilNext() const {
    const Clock::time_point now = now_();
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty()) {
        return -1;
    }
    const auto earliest = std::min_element(
        pending_.begin(), pending_.end(),
        [](const Pending& a, const Pending& b) { return a.deadline < b.deadline; });
    if (earliest->deadline <= now) {
        return 0;
    }
    // Rounded up, so the loop does not wake just before the deadline and spin.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest->deadline - now);
    return static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
}

std::vector<CdmTimers::Due> CdmTimers::takeDue() {
    const Clock::time_point now = now_();
    std::lock_guard<std::mutex> lock(mutex_);
    // Due timers move to the front; the stable sort then orders them earliest first, keeping set()
    // order for equal deadlines.
    auto firstLater = std::stable_partition(pending_.begin(), pending_.end(),
                                            [&](const Pending& p) { return p.deadline <= now; });
    std::stable_sort(pending_.begin(), firstLater,
                     [](const Pending& a, const Pending& b) { return a.deadline < b.deadline; });
    std::vector<Due> due;
    due.reserve(static_cast<size_t>(firstLater - pending_.begin()));
    for (auto it = pending_.begin(); it != firstLater; ++it) {
        due.push_back({it->adapter, it->context});
    }
    pending_.erase(pending_.begin(), firstLater);
    return due;
}

}  // namespace media
