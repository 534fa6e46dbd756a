#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace widevine {

// Where a connection's time goes, per request kind, when the environment
// variable WIDEVINE_CLIENT_STATS names a file: each request's time in the
// exchange (out until its reply is in) and the time its call waited for the
// connection while another thread's call held it. The handle appends them to
// the file when it is destroyed, totals first, then every request with its
// times on the steady clock (CLOCK_MONOTONIC), so that a reader can cut out a
// window, such as up to a first picture. Without the variable there is no
// CallStats and the calls read no clock.
//
// Used under the connection's lock, apart from waitBegan, which touches only
// the calling thread's own record.
class CallStats {
public:
    using Clock = std::chrono::steady_clock;
    // The connect's first exchange, which has no command code of its own.
    static constexpr uint8_t kConnect = 0;
    // Requests listed one by one; beyond, only the totals grow (about 40
    // bytes each: a few hours of playback).
    static constexpr size_t kMaxRequests = 1 << 18;

    // None unless WIDEVINE_CLIENT_STATS names a file.
    static std::unique_ptr<CallStats> fromEnvironment();
    explicit CallStats(std::string path);
    CallStats(const CallStats&) = delete;
    CallStats& operator=(const CallStats&) = delete;
    // Appends the report, when there was a request.
    ~CallStats();

    // A call's turn on the connection, from when it asked for it (entered)
    // and when it got it (locked) to its end: its first request carries the
    // wait.
    class Turn {
    public:
        Turn(CallStats* stats, Clock::time_point entered);
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

    private:
        CallStats* stats_;
    };

    // For a caller that serialises its calls under a lock of its own: this
    // thread's next turn on the connection counts its wait from `at`.
    void waitBegan(Clock::time_point at);
    // A request of the current turn (or of none): sent at `sent`, its reply
    // in, or given up, at `done`.
    void exchanged(uint8_t command, Clock::time_point sent, Clock::time_point done);
    // The lines the destructor appends.
    std::string report() const;
    bool empty() const { return requestCount_ == 0; }

    static const char* kindName(uint8_t command);

private:
    struct Totals {
        uint64_t count = 0;
        Clock::duration exchange{};
        Clock::duration waited{};
    };
    struct Request {
        uint8_t command;
        Clock::time_point entered;
        Clock::time_point locked;
        Clock::time_point sent;
        Clock::time_point done;
    };

    std::string path_;
    std::array<Totals, 256> totals_{};
    std::vector<Request> requests_;
    uint64_t requestCount_ = 0;
    // The open turn, until its first request takes its wait.
    bool turnWaiting_ = false;
    Clock::time_point turnEntered_{};
    Clock::time_point turnLocked_{};
};

}  // namespace widevine
