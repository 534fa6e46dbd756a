// The CDM's timers as the main loop sees them: ignored until a client asks
// for them, due in deadline order, dropped with their adapter, and waking
// the loop when set from another thread. Every time comes from one clock of
// the test's, so each wait is exact.

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "cdm/CdmTimers.h"
#include "tests/unit/ManualClock.h"

namespace {

using media::CdmTimers;
using std::chrono::microseconds;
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

class CdmTimersTest : public testing::Test {
protected:
    ManualClock clock_;
    CdmTimers timers_{clock_.now()};
};

TEST_F(CdmTimersTest, IgnoredUntilEnabled) {
    timers_.set(kAdapterA, 0, context(1));
    EXPECT_EQ(timers_.msUntilNext(), -1);
    clock_.advance(milliseconds(10));
    EXPECT_TRUE(timers_.takeDue().empty());
    EXPECT_FALSE(wakes(timers_));
}

TEST_F(CdmTimersTest, DueInDeadlineOrderAndTakenOnce) {
    timers_.enable();
    timers_.set(kAdapterA, 300, context(3));
    timers_.set(kAdapterA, 100, context(1));
    timers_.set(kAdapterB, 200, context(2));
    // A negative delay is due at once; a huge one does not overflow.
    timers_.set(kAdapterB, -5, context(0));
    timers_.set(kAdapterB, INT64_MAX, context(9));

    clock_.advance(milliseconds(5));
    EXPECT_EQ(timers_.msUntilNext(), 0);
    EXPECT_EQ(contexts(timers_.takeDue()), std::vector<void*>{context(0)});
    clock_.advance(milliseconds(45));
    EXPECT_EQ(timers_.msUntilNext(), 50);
    clock_.advance(milliseconds(950));
    EXPECT_EQ(contexts(timers_.takeDue()),
              (std::vector<void*>{context(1), context(2), context(3)}));
    EXPECT_TRUE(timers_.takeDue().empty());
    EXPECT_EQ(timers_.msUntilNext(), std::numeric_limits<int32_t>::max() - 1000);
}

// A wait that ended a little before the deadline would find nothing due and
// wait again for nothing: the time left is rounded up.
TEST_F(CdmTimersTest, TimeLeftIsRoundedUpToTheDeadline) {
    timers_.enable();
    timers_.set(kAdapterA, 50, context(1));
    clock_.advance(microseconds(49'500));
    EXPECT_EQ(timers_.msUntilNext(), 1);
    EXPECT_TRUE(timers_.takeDue().empty());
    clock_.advance(microseconds(500));
    EXPECT_EQ(timers_.msUntilNext(), 0);
    EXPECT_EQ(contexts(timers_.takeDue()), std::vector<void*>{context(1)});
}

TEST_F(CdmTimersTest, DroppingAnAdapterKeepsTheOthers) {
    timers_.enable();
    timers_.set(kAdapterA, 0, context(1));
    timers_.set(kAdapterB, 0, context(2));
    timers_.set(kAdapterA, 0, context(3));
    timers_.drop(kAdapterA);
    clock_.advance(milliseconds(1));
    const std::vector<CdmTimers::Due> due = timers_.takeDue();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].adapter, kAdapterB);
    EXPECT_EQ(due[0].context, context(2));
}

TEST_F(CdmTimersTest, SetFromAnotherThreadWakesTheWait) {
    timers_.enable();
    ASSERT_FALSE(wakes(timers_));
    std::thread cdmThread([&] { timers_.set(kAdapterA, 10, context(1)); });
    pollfd wake{timers_.wakeDescriptor(), POLLIN, 0};
    EXPECT_EQ(::poll(&wake, 1, 5000), 1);
    cdmThread.join();
    timers_.clearWake();
    EXPECT_FALSE(wakes(timers_));
    EXPECT_EQ(timers_.msUntilNext(), 10);
}

}  // namespace
