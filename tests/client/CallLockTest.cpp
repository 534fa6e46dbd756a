// The order in which calls waiting on one connection get it: no timing, each
// step waits until the lock counts its waiters, and a grace that outlasts the
// test stands for a decoder that calls again at once.

#include "client/src/CallLock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace widevine {
namespace {

using Priority = CallLock::Priority;

class CallLockFixture : public ::testing::Test {
protected:
    explicit CallLockFixture(CallLock::Clock::duration videoGrace,
                             CallLock::Clock::duration maxCatchUp = CallLock::kMaxCatchUp)
        : lock_(videoGrace, maxCatchUp) {}

    // What order a waiting audio call and `videos` waiting video calls get
    // the lock in, after a video call that reset the decoder or not, and an
    // audio call on the same thread after it or not.
    std::string afterVideoCall(bool reset, bool audioBetween, unsigned videos) {
        order_.clear();
        if (reset) {
            const CallLock::Hold hold(lock_, Priority::kVideo);
            lock_.videoReset();
        }
        if (audioBetween) {
            const CallLock::Hold hold(lock_, Priority::kNormal);
        }
        lock_.lock(Priority::kVideo);
        waitingCall(Priority::kNormal);
        for (unsigned i = 0; i < videos; ++i) {
            waitingCall(Priority::kVideo);
        }
        lock_.unlock();
        return finish();
    }
    ~CallLockFixture() override {
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

    // A call on a thread of its own, once it waits for the lock.
    void waitingCall(Priority priority) {
        const size_t before = lock_.waiting();
        threads_.emplace_back([this, priority] {
            const CallLock::Hold hold(lock_, priority);
            std::lock_guard<std::mutex> guard(orderLock_);
            order_ += priority == Priority::kVideo ? 'v' : 'a';
        });
        while (lock_.waiting() == before) {
            std::this_thread::yield();
        }
    }

    std::string finish() {
        for (std::thread& thread : threads_) {
            thread.join();
        }
        threads_.clear();
        return order_;
    }

    std::string orderSoFar() {
        std::lock_guard<std::mutex> guard(orderLock_);
        return order_;
    }

    CallLock lock_;
    std::vector<std::thread> threads_;
    std::mutex orderLock_;
    std::string order_;
};

class CallLockTest : public CallLockFixture {
protected:
    CallLockTest() : CallLockFixture(CallLock::kVideoGrace) {}
};

// A catch-up that is over as soon as it begins.
class CallLockNoCatchUpTest : public CallLockFixture {
protected:
    CallLockNoCatchUpTest() : CallLockFixture(CallLock::kVideoGrace, CallLock::Clock::duration()) {}
};

class CallLockAfterVideoTest : public CallLockFixture {
protected:
    CallLockAfterVideoTest() : CallLockFixture(std::chrono::hours(1)) {}
};

TEST_F(CallLockTest, VideoGoesBeforeAudioThatWaitedLonger) {
    lock_.lock(Priority::kNormal);
    waitingCall(Priority::kNormal);
    waitingCall(Priority::kNormal);
    waitingCall(Priority::kVideo);
    lock_.unlock();
    EXPECT_EQ(finish(), "vaa");
}

TEST_F(CallLockTest, AWaitingCallIsOvertakenAFewTimesOnly) {
    const unsigned bound = CallLock::kMaxOvertakes;
    const struct {
        unsigned videos;
        unsigned videosFirst;
    } cases[] = {{1, 1}, {bound, bound}, {bound + 2, bound}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.videos);
        EXPECT_EQ(
            afterVideoCall(false, false, c.videos),
            std::string(c.videosFirst, 'v') + "a" + std::string(c.videos - c.videosFirst, 'v'));
    }
}

TEST_F(CallLockTest, ADecoderCatchingUpAfterAResetGoesFirstUntilAnotherCallGetsIn) {
    const unsigned bound = CallLock::kMaxOvertakes;
    const std::string bounded = std::string(bound, 'v') + "a" + std::string(4, 'v');
    const struct {
        const char* name;
        bool reset;
        bool audioBetween;
        std::string order;
    } cases[] = {
        {"no reset", false, false, bounded},
        {"reset", true, false, std::string(bound + 4, 'v') + "a"},
        {"reset, then an audio call", true, true, bounded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(afterVideoCall(c.reset, c.audioBetween, bound + 4), c.order);
    }
}

TEST_F(CallLockNoCatchUpTest, ACatchUpEndsWhenItsTimeIsOut) {
    const unsigned bound = CallLock::kMaxOvertakes;
    EXPECT_EQ(afterVideoCall(true, false, bound + 4),
              std::string(bound, 'v') + "a" + std::string(4, 'v'));
}

TEST_F(CallLockTest, TheHolderCallsBackInAndOthersWaitForItsLastUnlock) {
    lock_.lock(Priority::kNormal);
    waitingCall(Priority::kVideo);
    // A message handler calling back in on the holder's thread, with a
    // video call waiting: no deadlock, and no turn given away.
    lock_.lock(Priority::kNormal);
    lock_.lock(Priority::kVideo);
    lock_.unlock();
    lock_.unlock();
    EXPECT_EQ(lock_.waiting(), 1u);
    EXPECT_EQ(orderSoFar(), "");
    lock_.unlock();
    EXPECT_EQ(finish(), "v");
}

TEST_F(CallLockAfterVideoTest, OtherCallsHoldBackForADecoderCatchingUp) {
    lock_.lock(Priority::kVideo);
    lock_.unlock();
    // Free, but a frame was just decoded: the audio call waits for the next.
    waitingCall(Priority::kNormal);
    for (unsigned frame = 1; frame < CallLock::kMaxOvertakes; ++frame) {
        lock_.lock(Priority::kVideo);
        lock_.unlock();
    }
    EXPECT_EQ(lock_.waiting(), 1u);
    EXPECT_EQ(orderSoFar(), "");
    lock_.lock(Priority::kVideo);
    lock_.unlock();
    EXPECT_EQ(finish(), "a");
}

TEST_F(CallLockAfterVideoTest, TheVideoCallsOwnThreadDoesNotHoldBack) {
    // A client playing audio and video from one thread: nothing to wait for.
    std::thread player([this] {
        lock_.lock(Priority::kVideo);
        lock_.unlock();
        const CallLock::Hold hold(lock_, Priority::kNormal);
        std::lock_guard<std::mutex> guard(orderLock_);
        order_ += 'a';
    });
    // A call counts as waiting only once it blocks.
    while (orderSoFar().empty() && lock_.waiting() == 0) {
        std::this_thread::yield();
    }
    const bool heldBack = orderSoFar().empty();
    for (unsigned frame = 0; heldBack && frame < CallLock::kMaxOvertakes; ++frame) {
        lock_.lock(Priority::kVideo);  // lets it go
        lock_.unlock();
    }
    player.join();
    EXPECT_FALSE(heldBack);
}

}  // namespace
}  // namespace widevine
