/*
 * Grants a recursive lock by priority: lock counts its caller as waiting, then sleeps on one
 * condition variable until mayTake lets it in, and unlock records when a video call ended and
 * wakes every waiter to check again. The overtake count, the grace mark (videoEnded_,
 * videoThread_) and the catch-up deadline are the shared state that mayTake reads and that lock,
 * unlock and videoReset update, all under mutex_.
 */
#include "client/src/CallLock.h"

namespace widevine {

void CallLock::lock(Priority priority) {
    std::unique_lock<std::mutex> guard(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == self) {
        ++depth_;
        return;
    }
    size_t& waiting = priority == Priority::kVideo ? videoWaiting_ : normalWaiting_;
    ++waiting;
    Clock::time_point until;
    while (!mayTake(priority, self, &until)) {
        if (until == Clock::time_point::max()) {
            released_.wait(guard);
        } else {
            // A timed wait, because no unlock wakes this waiter when the video grace runs out.
            released_.wait_until(guard, until);
        }
    }
    --waiting;
    // A normal call taking the lock ends the catch-up and the run of overtakes; a video call
    // counts an overtake only while a normal call is still waiting.
    if (priority == Priority::kNormal) {
        overtakes_ = 0;
        catchUpEnds_ = Clock::time_point();
    } else if (normalWaiting_ == 0) {
        overtakes_ = 0;
    } else {
        ++overtakes_;
    }
    owner_ = self;
    depth_ = 1;
    holder_ = priority;
}

void CallLock::unlock() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (--depth_ > 0) {
            return;
        }
        if (holder_ == Priority::kVideo && videoGrace_ > Clock::duration::zero()) {
            videoEnded_ = Clock::now();
            videoThread_ = owner_;
        }
        owner_ = std::thread::id();
    }
    // Every waiter looks: only the one the priorities pick takes it.
    released_.notify_all();
}

void CallLock::videoReset() {
    std::lock_guard<std::mutex> guard(mutex_);
    catchUpEnds_ = Clock::now() + maxCatchUp_;
}

size_t CallLock::waiting() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return videoWaiting_ + normalWaiting_;
}

bool CallLock::mayTake(Priority priority, std::thread::id self, Clock::time_point* until) const {
    *until = Clock::time_point::max();
    if (depth_ > 0) {
        return false;
    }
    const bool catchingUp = catchUpEnds_ != Clock::time_point() && Clock::now() < catchUpEnds_;
    // After 16 video turns in a row with a normal call waiting, a normal call goes next and a
    // video call holds back, unless a reset is still catching up.
    const bool normalsTurn = overtakes_ >= kMaxOvertakes && !catchingUp;
    if (priority == Priority::kVideo) {
        return normalWaiting_ == 0 || !normalsTurn;
    }
    if (normalsTurn) {
        return true;
    }
    if (videoWaiting_ > 0) {
        return false;
    }
    if (videoGrace_ > Clock::duration::zero() && videoEnded_ != Clock::time_point() &&
        self != videoThread_ && Clock::now() < videoEnded_ + videoGrace_) {
        *until = videoEnded_ + videoGrace_;
        return false;
    }
    return true;
}

}  // namespace widevine
