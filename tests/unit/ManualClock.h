#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "cdm/CdmTimers.h"

// The one clock of a timer test: it stands still until the test moves it,
// so every deadline and every look at one is exact. Read from any thread.
class ManualClock {
public:
    media::CdmTimers::Now now() const {
        return [this] { return kStart + std::chrono::nanoseconds(elapsedNs_.load()); };
    }
    void advance(std::chrono::nanoseconds by) { elapsedNs_ += by.count(); }

private:
    // Far from the epoch, so that nothing before it underflows.
    static constexpr media::CdmTimers::Clock::time_point kStart{std::chrono::hours(24)};
    std::atomic<int64_t> elapsedNs_{0};
};
