#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
    // Where every deadline and every look at one takes the time from: the
    // steady clock in the daemon, a clock of the test's own in tests.
    using Now = std::function<Clock::time_point()>;

    struct Due {
        CdmAdapter* adapter;
        void* context;
    };

    explicit CdmTimers(Now now = &Clock::now);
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
    int msUntilNext() const;
    // Takes the timers that are due, earliest first.
    std::vector<Due> takeDue();

private:
    struct Pending {
        Clock::time_point deadline;
        CdmAdapter* adapter;
        void* context;
    };

    const Now now_;
    widevine::UniqueFd wake_;
    // Guards everything below: set() comes from the CDM's threads.
    mutable std::mutex mutex_;
    bool enabled_ = false;
    std::vector<Pending> pending_;
};

}  // namespace media
