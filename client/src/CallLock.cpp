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
    released_.wait(guard, [&] { return depth_ == 0 && mayTake(priority); });
    --waiting;
    if (priority == Priority::kNormal) {
        overtakes_ = 0;
    } else if (normalWaiting_ > 0) {
        ++overtakes_;
    } else {
        overtakes_ = 0;
    }
    owner_ = self;
    depth_ = 1;
}

void CallLock::unlock() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (--depth_ > 0) {
            return;
        }
        owner_ = std::thread::id();
    }
    // Every waiter looks: only the one the priorities pick takes it.
    released_.notify_all();
}

size_t CallLock::waiting() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return videoWaiting_ + normalWaiting_;
}

bool CallLock::mayTake(Priority priority) const {
    const bool normalsTurn = overtakes_ >= kMaxOvertakes;
    if (priority == Priority::kVideo) {
        return normalWaiting_ == 0 || !normalsTurn;
    }
    return videoWaiting_ == 0 || normalsTurn;
}

}  // namespace widevine
