#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace widevine {

// The lock a connection's calls run under, one at a time. Recursive: a
// message handler may call back in on its own thread. A video call goes
// before the other calls waiting with it, so that a seek's first picture
// does not queue behind a train of audio packets; the other calls are not
// shut out: one waiting is overtaken at most kMaxOvertakes times in a row.
// Calls of one kind get the lock in no set order.
class CallLock {
public:
    enum class Priority { kNormal, kVideo };

    // A decoder asks about once per frame: a few frames' worth.
    static constexpr unsigned kMaxOvertakes = 8;

    void lock(Priority priority);
    void unlock();
    // Calls waiting for the lock now.
    size_t waiting() const;

    // Holds the lock for a scope.
    class Hold {
    public:
        Hold(CallLock& lock, Priority priority) : lock_(lock) { lock_.lock(priority); }
        ~Hold() { lock_.unlock(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        CallLock& lock_;
    };

private:
    bool mayTake(Priority priority) const;

    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::thread::id owner_;
    unsigned depth_ = 0;
    size_t videoWaiting_ = 0;
    size_t normalWaiting_ = 0;
    // Video turns taken in a row while a normal call waited.
    unsigned overtakes_ = 0;
};

}  // namespace widevine
