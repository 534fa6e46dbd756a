// The CDM's timers as the main loop sees them: ignored until a client asks
// for them, due in deadline order, dropped with their adapter, and waking
// the loop when set from another thread.

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "cdm/CdmTimers.h"

namespace {

using media::CdmTimers;
using std::chrono::milliseconds;

// Stand-ins: the timers only compare adapter pointers, never call them.
media::CdmAdapter* const kAdapterA = reinterpret_cast<media::CdmAdapter*>(0x1000);
media::CdmAdapter* const kAdapterB = reinterpret_cast<media::CdmAdapter*>(0x2000);

void* context(int n) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(n));
}

std::vector<void*> contexts(const std::vector<CdmTimers::Due>& due) {
    std::vector<void*> result;
    for (const CdmTimers::Due& d : due) {
        result.push_back(d.context);
    }
    return result;
}

bool wakes(const CdmTimers& timers) {
    pollfd wake{timers.wakeDescriptor(), POLLIN, 0};
    return ::poll(&wake, 1, 0) == 1;
}

TEST(CdmTimersTest, IgnoredUntilEnabled) {
    CdmTimers timers;
    timers.set(kAdapterA, 0, context(1));
    EXPECT_EQ(timers.msUntilNext(), -1);
    EXPECT_TRUE(timers.takeDue(CdmTimers::Clock::now() + milliseconds(10)).empty());
    EXPECT_FALSE(wakes(timers));
}

TEST(CdmTimersTest, DueInDeadlineOrderAndTakenOnce) {
    CdmTimers timers;
    timers.enable();
    const auto start = CdmTimers::Clock::now();
    timers.set(kAdapterA, 300, context(3));
    timers.set(kAdapterA, 100, context(1));
    timers.set(kAdapterB, 200, context(2));
    // A negative delay is due at once; a huge one does not overflow.
    timers.set(kAdapterB, -5, context(0));
    timers.set(kAdapterB, INT64_MAX, context(9));

    EXPECT_EQ(timers.msUntilNext(start + milliseconds(5)), 0);
    EXPECT_EQ(contexts(timers.takeDue(start + milliseconds(5))), std::vector<void*>{context(0)});
    const int wait = timers.msUntilNext(start + milliseconds(50));
    EXPECT_GE(wait, 50);
    EXPECT_LE(wait, 100);
    EXPECT_EQ(contexts(timers.takeDue(start + milliseconds(1000))),
              (std::vector<void*>{context(1), context(2), context(3)}));
    EXPECT_TRUE(timers.takeDue(start + milliseconds(1000)).empty());
    EXPECT_GT(timers.msUntilNext(), 1000);
}

TEST(CdmTimersTest, DroppingAnAdapterKeepsTheOthers) {
    CdmTimers timers;
    timers.enable();
    timers.set(kAdapterA, 0, context(1));
    timers.set(kAdapterB, 0, context(2));
    timers.set(kAdapterA, 0, context(3));
    timers.drop(kAdapterA);
    const std::vector<CdmTimers::Due> due =
        timers.takeDue(CdmTimers::Clock::now() + milliseconds(1));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].adapter, kAdapterB);
    EXPECT_EQ(due[0].context, context(2));
}

TEST(CdmTimersTest, SetFromAnotherThreadWakesTheWait) {
    CdmTimers timers;
    timers.enable();
    ASSERT_FALSE(wakes(timers));
    std::thread cdmThread([&] { timers.set(kAdapterA, 10, context(1)); });
    pollfd wake{timers.wakeDescriptor(), POLLIN, 0};
    EXPECT_EQ(::poll(&wake, 1, 5000), 1);
    cdmThread.join();
    timers.clearWake();
    EXPECT_FALSE(wakes(timers));
    EXPECT_GE(timers.msUntilNext(), 0);
}

}  // namespace
