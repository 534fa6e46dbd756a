#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "protocol/UniqueFd.h"

namespace media {

class CdmAdapter;

// The CDM's timers. A CDM sets them from any thread, from inside a call or
// from threads of its own; they fire on the command thread, between
// requests, through the adapter whose instance set them. The main loop
// waits on wakeDescriptor() and for msUntilNext(), so nothing polls while
// no timer is pending.
class CdmTimers {
public:
    using Clock = std::chrono::steady_clock;

    struct Due {
        CdmAdapter* adapter;
        void* context;
    };

    CdmTimers();
    CdmTimers(const CdmTimers&) = delete;
    CdmTimers& operator=(const CdmTimers&) = delete;

    // Until then every timer is ignored: only a client that asked for
    // timers gets them.
    void enable();

    // Any thread. Wakes the main loop, whose wait may now end too late.
    void set(CdmAdapter* adapter, int64_t delayMs, void* context);
    // Drops the adapter's pending timers; called before its instance ends.
    void drop(const CdmAdapter* adapter);

    // Readable after set(); the main loop polls it and then calls clearWake().
    int wakeDescriptor() const { return wake_.get(); }
    void clearWake();
    // Milliseconds until the earliest timer is due, rounded up; -1 for none.
    int msUntilNext(Clock::time_point now = Clock::now()) const;
    // Takes the timers that are due, earliest first.
    std::vector<Due> takeDue(Clock::time_point now = Clock::now());

private:
    struct Pending {
        Clock::time_point deadline;
        CdmAdapter* adapter;
        void* context;
    };

    widevine::UniqueFd wake_;
    // Guards everything below: set() comes from the CDM's threads.
    mutable std::mutex mutex_;
    bool enabled_ = false;
    std::vector<Pending> pending_;
};

}  // namespace media
