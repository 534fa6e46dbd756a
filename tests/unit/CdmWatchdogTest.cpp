// The watchdog over the CDM's calls: its table of calls in progress, with
// the times given, and its thread, with real time but short bounds.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cdm/CdmCallSlots.h"
#include "cdm/CdmWatchdog.h"

namespace {

using media::CdmCall;
using media::CdmCallSlots;
using media::CdmWatchdog;
using std::chrono::milliseconds;

// Slots ------------------------------------------------------------------------

TEST(CdmCallSlotsTest, ScanFindsTheEarliestDeadlineAndTheCallOverdueFirst) {
    CdmCallSlots slots;
    EXPECT_EQ(slots.scan(0).earliest, CdmCallSlots::kNever);

    const size_t update = slots.open(CdmCall::kUpdateSession, 5000);
    const size_t decode = slots.open(CdmCall::kDecryptAndDecodeFrame, 2000);
    const size_t decrypt = slots.open(CdmCall::kDecrypt, 3000);
    const struct {
        uint64_t now;
        CdmCall overdue;
    } cases[] = {
        {0, CdmCall::kNone},
        {1999, CdmCall::kNone},
        // Due at its deadline, not a microsecond later.
        {2000, CdmCall::kDecryptAndDecodeFrame},
        // Of two overdue calls, the one due first.
        {4000, CdmCall::kDecryptAndDecodeFrame},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        const CdmCallSlots::Scan scan = slots.scan(c.now);
        EXPECT_EQ(scan.earliest, 2000u);
        EXPECT_EQ(scan.overdue, c.overdue);
        if (c.overdue != CdmCall::kNone) {
            EXPECT_EQ(scan.overdueDeadline, 2000u);
        }
    }

    // A call that returned is never overdue.
    slots.close(decode);
    CdmCallSlots::Scan scan = slots.scan(4000);
    EXPECT_EQ(scan.earliest, 3000u);
    EXPECT_EQ(scan.overdue, CdmCall::kDecrypt);
    slots.close(decrypt);
    slots.close(update);
    scan = slots.scan(1'000'000);
    EXPECT_EQ(scan.earliest, CdmCallSlots::kNever);
    EXPECT_EQ(scan.overdue, CdmCall::kNone);
}

TEST(CdmCallSlotsTest, AFullTableLeavesTheCallUnwatchedUntilASlotFrees) {
    CdmCallSlots slots;
    std::vector<size_t> taken;
    for (size_t i = 0; i < CdmCallSlots::kSlots; ++i) {
        taken.push_back(slots.open(CdmCall::kDecrypt, 100 + i));
        ASSERT_NE(taken.back(), CdmCallSlots::kNoSlot);
    }
    EXPECT_EQ(slots.open(CdmCall::kDecrypt, 1), CdmCallSlots::kNoSlot);
    // Closing "no slot" touches nothing.
    slots.close(CdmCallSlots::kNoSlot);
    EXPECT_EQ(slots.scan(0).earliest, 100u);

    slots.close(taken[3]);
    EXPECT_EQ(slots.open(CdmCall::kTimerExpired, 1), taken[3]);
    EXPECT_EQ(slots.scan(1).overdue, CdmCall::kTimerExpired);
}

TEST(CdmCallSlotsTest, InProgressNamesTheRunningCallsUpToTheRoomGiven) {
    CdmCallSlots slots;
    CdmCall calls[2];
    EXPECT_EQ(slots.inProgress(calls, 2), 0u);
    slots.open(CdmCall::kTimerExpired, 10);
    const size_t decrypt = slots.open(CdmCall::kDecrypt, 10);
    slots.open(CdmCall::kOnStorageId, 10);
    EXPECT_EQ(slots.inProgress(calls, 2), 2u);
    slots.close(decrypt);
    ASSERT_EQ(slots.inProgress(calls, 2), 2u);
    EXPECT_EQ(calls[0], CdmCall::kTimerExpired);
    EXPECT_EQ(calls[1], CdmCall::kOnStorageId);
    // The word keeps a deadline far past any run of the daemon.
    slots.open(CdmCall::kDecrypt, CdmCallSlots::kLatestDeadline);
    EXPECT_EQ(slots.scan(0).earliest, 10u);
}

// The thread --------------------------------------------------------------------

// What the watchdog reported, waited for with a limit.
class Reports {
public:
    CdmWatchdog::OnOverrun sink() {
        return [this](const CdmWatchdog::Overrun& overrun) {
            std::lock_guard<std::mutex> lock(mutex_);
            overruns_.push_back(overrun);
            changed_.notify_all();
        };
    }

    std::optional<CdmWatchdog::Overrun> await(milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, limit, [this] { return !overruns_.empty(); })) {
            return std::nullopt;
        }
        return overruns_.front();
    }

    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return overruns_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CdmWatchdog::Overrun> overruns_;
};

// Only a failing test waits this long.
constexpr milliseconds kLimit{5000};

TEST(CdmWatchdogTest, BoundsForATimeoutGiveOtherCallsFiveTimesTheMediaBound) {
    const CdmWatchdog::Bounds bounds = CdmWatchdog::Bounds::forTimeout(milliseconds(1500));
    EXPECT_EQ(bounds.media, milliseconds(1500));
    EXPECT_EQ(bounds.other, milliseconds(7500));
}

TEST(CdmWatchdogTest, ACallPastItsBoundIsReportedOnceWithItsNameAndTime) {
    Reports reports;
    {
        CdmWatchdog watchdog({milliseconds(50), milliseconds(200)}, reports.sink());
        const auto watched = watchdog.watch(CdmCall::kUpdateSession);
        const std::optional<CdmWatchdog::Overrun> overrun = reports.await(kLimit);
        ASSERT_TRUE(overrun);
        EXPECT_EQ(overrun->call, CdmCall::kUpdateSession);
        EXPECT_GE(overrun->ran, milliseconds(200));
    }
    EXPECT_EQ(reports.count(), 1u);
}

TEST(CdmWatchdogTest, CallsThatReturnInTimeAreNeverReported) {
    Reports reports;
    CdmWatchdog watchdog({milliseconds(20), milliseconds(20)}, reports.sink());
    for (int i = 0; i < 100; ++i) {
        const auto watched =
            watchdog.watch(i % 2 == 0 ? CdmCall::kDecrypt : CdmCall::kTimerExpired);
    }
    // Long past every deadline those calls had.
    EXPECT_FALSE(reports.await(milliseconds(200)));
}

TEST(CdmWatchdogTest, AShortBoundCallIsCaughtWhileTheThreadWaitsForALongerOne) {
    Reports reports;
    // The thread first sleeps toward the session call's deadline, an hour
    // away; the frame's far earlier one must wake it.
    CdmWatchdog watchdog({milliseconds(50), std::chrono::hours(1)}, reports.sink());
    const auto session = watchdog.watch(CdmCall::kCreateSessionAndGenerateRequest);
    std::this_thread::sleep_for(milliseconds(20));
    const auto frame = watchdog.watch(CdmCall::kDecryptAndDecodeFrame);
    const std::optional<CdmWatchdog::Overrun> overrun = reports.await(kLimit);
    ASSERT_TRUE(overrun);
    EXPECT_EQ(overrun->call, CdmCall::kDecryptAndDecodeFrame);
    EXPECT_GE(overrun->ran, milliseconds(50));
}

}  // namespace
