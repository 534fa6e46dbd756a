// The daemon's main loop with the fake CDM behind it, in this process: the
// CDM's timers fire on the command thread for a client that said Hello, and
// for no other; a timer set from a CDM thread wakes the wait; a pending
// timer never reaches an instance that was replaced. The timers take their
// time from the test's clock: a timer is due when the test has moved it
// far enough, and a request answered after that proves the loop has looked.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "protocol/DrainVideo.h"
#include "protocol/Hello.h"
#include "protocol/InitCdm.h"
#include "tests/unit/InProcessDaemonTest.h"
#include "tests/unit/ManualClock.h"

namespace {

using std::chrono::milliseconds;

void* const kContext = reinterpret_cast<void*>(0xc0de);

class DaemonTimersTest : public InProcessDaemonTest {
protected:
    void SetUpWithCdm() override {
        settings_.timerClock = clock_.now();
        InProcessDaemonTest::SetUpWithCdm();
    }

    std::vector<const FakeCdmCall*> expiries() const { return fakeCdmCalls(*cdm_, "TimerExpired"); }

    // Outlives the daemon thread, which TearDown joins.
    ManualClock clock_;
};

TEST_F(DaemonTimersTest, WithoutHelloTimersAreIgnored) {
    cdm_->setTimerOnInitialize(kFakeCdmReplyInCall, 0, kContext);
    ASSERT_TRUE(call<wire::InitCdmReply>(1, wire::InitCdmRequest{}));
    // Due at once, had it been taken.
    sync();
    EXPECT_TRUE(expiries().empty());
}

TEST_F(DaemonTimersTest, AfterHelloATimerFiresOnTheCommandThread) {
    const std::optional<wire::HelloReply> before = call<wire::HelloReply>(1, wire::HelloRequest{});
    ASSERT_TRUE(before);
    EXPECT_EQ(before->revision, wire::kProtocolRevision);
    EXPECT_EQ(before->interfaceVersion, 0);
    EXPECT_TRUE(before->cdmVersion.empty());

    cdm_->setTimerOnInitialize(kFakeCdmReplyInCall, 20, kContext);
    ASSERT_TRUE(call<wire::InitCdmReply>(2, wire::InitCdmRequest{}));
    clock_.advance(milliseconds(19));
    sync();
    EXPECT_TRUE(expiries().empty()) << "fired before it was due";
    clock_.advance(milliseconds(1));
    sync();
    ASSERT_EQ(expiries().size(), 1u);
    EXPECT_EQ(expiries()[0]->pointer, kContext);
    EXPECT_EQ(expiries()[0]->args[0], 1u) << "not on the thread that makes the host's calls";

    const std::optional<wire::HelloReply> after = call<wire::HelloReply>(3, wire::HelloRequest{});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->interfaceVersion, 10);
}

TEST_F(DaemonTimersTest, ATimerSetFromACdmThreadWakesTheWait) {
    ASSERT_TRUE(call<wire::HelloReply>(1, wire::HelloRequest{}));
    cdm_->setTimerOnInitialize(kFakeCdmReplyFromThread, 0, kContext);
    ASSERT_TRUE(call<wire::InitCdmReply>(2, wire::InitCdmRequest{}));
    // Answered: the loop is back in its wait, with no timer pending. Nothing
    // more is sent, so only the timer set now can end that wait.
    cdm_->releaseTimer();
    ASSERT_TRUE(cdm_->waitForCalls("TimerExpired", 1, 5000));
    EXPECT_EQ(expiries()[0]->pointer, kContext);
    EXPECT_EQ(expiries()[0]->args[0], 1u);
}

TEST_F(DaemonTimersTest, APendingTimerDiesWithItsInstance) {
    ASSERT_TRUE(call<wire::HelloReply>(1, wire::HelloRequest{}));
    cdm_->setTimerOnInitialize(kFakeCdmReplyInCall, 200, kContext);
    ASSERT_TRUE(call<wire::InitCdmReply>(2, wire::InitCdmRequest{}));
    // The instance that set it is replaced before it is due.
    ASSERT_TRUE(call<wire::InitCdmReply>(3, wire::InitCdmRequest{}));
    clock_.advance(milliseconds(400));
    sync();
    EXPECT_TRUE(expiries().empty());
    EXPECT_EQ(fakeCdmCalls(*cdm_, "Destroy").size(), 1u);
}

}  // namespace
