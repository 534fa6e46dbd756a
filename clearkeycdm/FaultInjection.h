#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

// A fault the development CDM injects, so that a host's survival of a CDM
// that crashes or hangs can be tested for real:
//
//   CLEARKEY_CDM_FAULT=<what>:<call>:<N>   or   slow:<call>:<N>:<ms>
//     what  crash (a memory fault: SIGSEGV) or hang (the call never returns);
//           slow: the call sleeps <ms> milliseconds first, then goes on
//     call  decode (DecryptAndDecodeFrame, drains included), decrypt
//           (Decrypt), update (UpdateSession) or timer (TimerExpired)
//     N     the instance's Nth call of that kind, from 1
//   CLEARKEY_CDM_FAULT_ONCE=<file>
//     the fault fires only where the file does not exist yet, and creates it
//     first: the next process (a host started again) runs clean. Without it
//     the fault fires in every process.
//
// Anything else in CLEARKEY_CDM_FAULT is reported on standard error and
// injects nothing.
struct FaultPlan {
    enum class Action { kNone, kCrash, kHang, kSlow };
    static constexpr uint32_t kMaxSlowMs = 600000;
    enum class Point { kDecode, kDecrypt, kUpdate, kTimer, kCount };

    // None for null or empty text; `error` says what is wrong with other text
    // that is not a fault (and is left empty otherwise).
    static FaultPlan parse(const char* fault, const char* onceMarker, std::string& error);

    Action action = Action::kNone;
    Point point = Point::kDecode;
    uint32_t nth = 0;
    // kSlow: how long.
    uint32_t slowMs = 0;
    // Empty: every process.
    std::string onceMarker;
};

// One instance's count of the calls a fault may be injected at.
class FaultInjector {
public:
    explicit FaultInjector(FaultPlan plan) : plan_(std::move(plan)) {}

    // At the start of each call of that kind: crashes or hangs at the planned one.
    void at(FaultPlan::Point point);

private:
    // Whether a planned fault may fire in this process (the marker file).
    bool claimOnce() const;

    const FaultPlan plan_;
    std::array<std::atomic<uint32_t>, static_cast<size_t>(FaultPlan::Point::kCount)> calls_{};
};
