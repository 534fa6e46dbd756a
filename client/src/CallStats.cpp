/*
 * Records, per connection, each request's time in its exchange and the time its call waited for
 * the connection, then appends a text report when destroyed. Turn marks the start of a call's
 * turn, and the first exchanged call inside it takes the entered and locked times and clears
 * turnWaiting_, so later requests of that turn add no wait. waitBegan leaves a thread-local mark,
 * which the thread's next Turn on the same CallStats takes as its start when it is earlier. report
 * writes totals for each command code with a nonzero count, then the listed requests, then how
 * many went unlisted.
 */
#include "client/src/CallStats.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "protocol/Protocol.h"

namespace widevine {

namespace {

// The thread's own wait for a caller's lock, for the next turn on `owner`.
struct WaitMark {
    const CallStats* owner = nullptr;
    CallStats::Clock::time_point at{};
};
// thread_local, so waitBegan needs no lock: each thread's mark is read only by its own next Turn.
thread_local WaitMark waitMark;

// The raw steady-clock count in nanoseconds, so that the times within one report can be compared
// with each other.
int64_t nanoseconds(CallStats::Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

double milliseconds(CallStats::Clock::duration span) {
    return std::chrono::duration<double, std::milli>(span).count();
}

}  // namespace

std::unique_ptr<CallStats> CallStats::fromEnvironment() {
    const char* path = std::getenv("WIDEVINE_CLIENT_STATS");
    // An empty value counts as unset, the same as an absent one.
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    return std::make_unique<CallStats>(path);
}

CallStats::CallStats(std::string path) : path_(std::move(path)) {}

CallStats::~CallStats() {
    if (empty()) {
        return;  // a handle that never talked to the daemon, such as a license fetcher's
    }
    try {
        // Appended in one write: handles of one process may share the file.
        const std::string text = report();
        // O_APPEND puts each write at the file's current end, so the reports of several handles
        // follow one another instead of overwriting each other.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
            ::close(fd);
        }
    } catch (...) {
        // Out of memory: the figures are lost, the handle still goes.
    }
}

CallStats::Turn::Turn(CallStats* stats, Clock::time_point entered) : stats_(stats) {
    if (stats_ == nullptr) {
        return;
    }
    if (waitMark.owner == stats_) {
        // Takes the earlier of the two times: a wait begun at t=10 under the caller's own lock,
        // followed by a turn entered at t=14, counts a wait from t=10. The mark is cleared so it
        // serves only one turn.
        entered = std::min(entered, waitMark.at);
        waitMark.owner = nullptr;
    }
    stats_->turnWaiting_ = true;
    stats_->turnEntered_ = entered;
    stats_->turnLocked_ = Clock::now();
}

CallStats::Turn::~Turn() {
    if (stats_ != nullptr) {
        stats_->turnWaiting_ = false;
    }
}

void CallStats::waitBegan(Clock::time_point at) {
    waitMark.owner = this;
    waitMark.at = at;
}

void CallStats::exchanged(uint8_t command, Clock::time_point sent, Clock::time_point done) {
    // Without an open turn, entered and locked both equal sent, so the request adds zero wait.
    Request request{command, sent, sent, sent, done};
    if (turnWaiting_) {
        request.entered = turnEntered_;
        request.locked = turnLocked_;
        turnWaiting_ = false;
    }
    Totals& totals = totals_[command];
    ++totals.count;
    totals.exchange += done - sent;
    totals.waited += request.locked - request.entered;
    ++requestCount_;
    // Past kMaxRequests only the totals and requestCount_ grow; report lists the difference as
    // unlisted.
    if (requests_.size() < kMaxRequests) {
        requests_.push_back(request);
    }
}

const char* CallStats::kindName(uint8_t command) {
    switch (static_cast<wire::Command>(command)) {
        case wire::Command::kInitCdm:
            return "InitCdm";
        case wire::Command::kInitDecrypter:
            return "InitDecrypter";
        case wire::Command::kLicense:
            return "License";
        case wire::Command::kCheckKeys:
            return "CheckKeys";
        case wire::Command::kInitVideoDecoder:
            return "InitVideoDecoder";
        case wire::Command::kDecodeVideo:
            return "DecodeVideo";
        case wire::Command::kDrainVideo:
            return "DrainVideo";
        case wire::Command::kDecryptSample:
            return "DecryptSample";
        case wire::Command::kResetVideoDecoder:
            return "ResetVideoDecoder";
        case wire::Command::kDecryptRawData:
            return "DecryptRawData";
        case wire::Command::kHello:
            return "Hello";
        case wire::Command::kNextMessage:
            return "NextMessage";
        case wire::Command::kKeyStatus:
            return "KeyStatus";
    }
    // Codes the switch does not name end up here: kConnect gives Connect, and any other code gives
    // Unknown.
    return command == kConnect ? "Connect" : "Unknown";
}

std::string CallStats::report() const {
    std::string text;
    char line[160];
    // line holds 160 characters, and snprintf cuts a longer line short instead of overrunning the
    // buffer.
    std::snprintf(line, sizeof line,
                  "# widevine-client stats of process %ld\n"
                  "# kind NAME COUNT EXCHANGE_MS WAITED_MS\n",
                  static_cast<long>(::getpid()));
    text += line;
    for (size_t command = 0; command < totals_.size(); ++command) {
        const Totals& totals = totals_[command];
        if (totals.count == 0) {
            continue;
        }
        std::snprintf(line, sizeof line, "kind %s %" PRIu64 " %.3f %.3f\n",
                      kindName(static_cast<uint8_t>(command)), totals.count,
                      milliseconds(totals.exchange), milliseconds(totals.waited));
        text += line;
    }
    text += "# request NAME ENTERED_NS LOCKED_NS SENT_NS DONE_NS (CLOCK_MONOTONIC)\n";
    for (const Request& request : requests_) {
        std::snprintf(
            line, sizeof line, "request %s %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 "\n",
            kindName(request.command), nanoseconds(request.entered), nanoseconds(request.locked),
            nanoseconds(request.sent), nanoseconds(request.done));
        text += line;
    }
    if (requestCount_ > requests_.size()) {
        std::snprintf(line, sizeof line, "unlisted %" PRIu64 "\n",
                      requestCount_ - requests_.size());
        text += line;
    }
    text += "end\n";
    return text;
}

}  // namespace widevine
