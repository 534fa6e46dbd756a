// The order in which calls waiting on one connection get it: no timing, each
// step waits until the lock counts its waiters.

#include "client/src/CallLock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace widevine {
namespace {

using Priority = CallLock::Priority;

class CallLockTest : public ::testing::Test {
protected:
    ~CallLockTest() override {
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

    CallLock lock_;
    std::vector<std::thread> threads_;
    std::mutex orderLock_;
    std::string order_;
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
        order_.clear();
        lock_.lock(Priority::kVideo);
        waitingCall(Priority::kNormal);
        for (unsigned i = 0; i < c.videos; ++i) {
            waitingCall(Priority::kVideo);
        }
        lock_.unlock();
        EXPECT_EQ(finish(), std::string(c.videosFirst, 'v') + "a" +
                                std::string(c.videos - c.videosFirst, 'v'));
    }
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
    {
        std::lock_guard<std::mutex> guard(orderLock_);
        EXPECT_EQ(order_, "");
    }
    lock_.unlock();
    EXPECT_EQ(finish(), "v");
}

}  // namespace
}  // namespace widevine
