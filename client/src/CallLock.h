#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace widevine {

// The lock a connection's calls run under, one at a time. Recursive: a
// message handler may call back in on its own thread.
//
// Video calls go first, so that a seek's first picture does not queue behind
// a train of audio packets, each held up by the daemon's pause before its
// decrypt. A video call waiting goes before the other calls waiting; and for
// a short grace after a video call, the others hold back for the next one: a
// decoder catching up calls again within about a millisecond, and an audio
// call slipping into every such gap would cost each frame a whole decrypt.
// Not the video call's own thread, though: a client playing from one thread
// has no other video call to wait for. The others are not shut out: one
// waiting is overtaken at most kMaxOvertakes times in a row, except while a
// decoder catches up after a reset (a seek's flush): it goes first every time
// until it pauses and another call gets the lock (its picture is out, and a
// player waits to show it), or for kMaxCatchUp at most. Nothing plays before
// that picture anyway. Calls of one kind get the lock in no set order.
class CallLock {
public:
    enum class Priority { kNormal, kVideo };
    using Clock = std::chrono::steady_clock;

    // A decoder asks about once per frame: after a seek, it catches up from
    // the key frame, up to a second of frames ahead of the picture.
    static constexpr unsigned kMaxOvertakes = 16;
    static constexpr Clock::duration kVideoGrace = std::chrono::milliseconds(2);
    // A group of pictures of a couple of seconds, decoded from its key frame
    // at several times real time.
    static constexpr Clock::duration kMaxCatchUp = std::chrono::seconds(1);

    explicit CallLock(Clock::duration videoGrace = kVideoGrace,
                      Clock::duration maxCatchUp = kMaxCatchUp)
        : videoGrace_(videoGrace), maxCatchUp_(maxCatchUp) {}

    void lock(Priority priority);
    void unlock();
    // Calls waiting for the lock now.
    size_t waiting() const;
    // By the holder of the lock: the video decoder was reset.
    void videoReset();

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
    // Whether a call may take the free lock; else, until when it holds back
    // for a video call (max() when for a release only).
    bool mayTake(Priority priority, std::thread::id self, Clock::time_point* until) const;

    const Clock::duration videoGrace_;
    const Clock::duration maxCatchUp_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::thread::id owner_;
    unsigned depth_ = 0;
    Priority holder_ = Priority::kNormal;
    size_t videoWaiting_ = 0;
    size_t normalWaiting_ = 0;
    // Video turns taken in a row while a normal call waited.
    unsigned overtakes_ = 0;
    // When the last video call ended, and on which thread.
    Clock::time_point videoEnded_{};
    std::thread::id videoThread_;
    // Until when a decoder reset catches up; the epoch when none does.
    Clock::time_point catchUpEnds_{};
};

}  // namespace widevine
