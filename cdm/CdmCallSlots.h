#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "cdm/CdmCall.h"

namespace media {

// The CDM calls in progress, each as one lock-free word holding the call and
// its deadline, so that a reader always sees the two together: the watchdog
// thread looking for an overdue call, and a crash handler naming the calls
// it interrupted (every member here is async-signal-safe). Times are
// microseconds on the watchdog's clock.
class CdmCallSlots {
public:
    // Calls at once: the command thread with a call or two nested in the
    // CDM's callbacks, and the CDM's own threads. A call finding none free
    // goes unwatched.
    static constexpr size_t kSlots = 16;
    static constexpr size_t kNoSlot = kSlots;
    static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
    // Deadlines share their word with the call's 8 bits.
    static constexpr uint64_t kLatestDeadline = (uint64_t{1} << 56) - 1;

    // The slot the call now holds, or kNoSlot.
    size_t open(CdmCall call, uint64_t deadlineUs);
    void close(size_t slot);

    struct Scan {
        // The earliest deadline of the calls in progress; kNever for none.
        uint64_t earliest = kNever;
        // A call whose deadline is not after nowUs, and that deadline; kNone for none.
        CdmCall overdue = CdmCall::kNone;
        uint64_t overdueDeadline = 0;
    };
    Scan scan(uint64_t nowUs) const;

    // Copies up to `capacity` calls in progress into `calls`; how many.
    size_t inProgress(CdmCall* calls, size_t capacity) const;

private:
    static_assert(std::atomic<uint64_t>::is_always_lock_free, "read from signal handlers");

    std::array<std::atomic<uint64_t>, kSlots> words_{};
};

}  // namespace media
