#include "clearkeycdm/FaultInjection.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr uint32_t kMaxNth = 1000000;

struct Named {
    const char* name;
    FaultPlan::Point point;
};
constexpr Named kPoints[] = {
    {"decode", FaultPlan::Point::kDecode},
    {"decrypt", FaultPlan::Point::kDecrypt},
    {"update", FaultPlan::Point::kUpdate},
    {"timer", FaultPlan::Point::kTimer},
};

// Text up to the next ':' (or the end), and whether it equals `word`.
bool fieldIs(const char* text, size_t length, const char* word) {
    return std::strlen(word) == length && std::strncmp(text, word, length) == 0;
}

// A decimal number from 1 to `max` filling [text, end); 0 for anything else.
uint32_t positive(const char* text, const char* end, uint32_t max) {
    if (text == end || *text == '0') {
        return 0;
    }
    uint32_t value = 0;
    for (const char* p = text; p != end; ++p) {
        if (*p < '0' || *p > '9') {
            return 0;
        }
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        if (value > max) {
            return 0;
        }
    }
    return value;
}

// A real fault rather than a raised signal: the host's handler then returns
// into the faulting store, as it would with the real CDM. Not instrumented,
// so that a sanitizer build faults the same way.
__attribute__((noinline, no_sanitize("undefined"))) void crash() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

[[noreturn]] void hang() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

}  // namespace

FaultPlan FaultPlan::parse(const char* fault, const char* onceMarker, std::string& error) {
    error.clear();
    FaultPlan plan;
    if (fault == nullptr || *fault == '\0') {
        return plan;
    }
    const char* what = fault;
    const char* whatEnd = std::strchr(what, ':');
    const char* call = whatEnd != nullptr ? whatEnd + 1 : nullptr;
    const char* callEnd = call != nullptr ? std::strchr(call, ':') : nullptr;
    const char* nth = callEnd != nullptr ? callEnd + 1 : nullptr;
    const char* nthEnd = nth != nullptr ? std::strchr(nth, ':') : nullptr;
    const char* ms = nthEnd != nullptr ? nthEnd + 1 : nullptr;
    FaultPlan parsed;
    bool valid = nth != nullptr;
    if (valid) {
        const size_t whatLength = static_cast<size_t>(whatEnd - what);
        if (fieldIs(what, whatLength, "crash")) {
            parsed.action = Action::kCrash;
        } else if (fieldIs(what, whatLength, "hang")) {
            parsed.action = Action::kHang;
        } else if (fieldIs(what, whatLength, "slow")) {
            parsed.action = Action::kSlow;
        } else {
            valid = false;
        }
        // Only slow takes a time, and it must.
        valid = valid && (ms != nullptr) == (parsed.action == Action::kSlow);
    }
    if (valid) {
        valid = false;
        for (const Named& named : kPoints) {
            if (fieldIs(call, static_cast<size_t>(callEnd - call), named.name)) {
                parsed.point = named.point;
                valid = true;
            }
        }
    }
    if (valid) {
        parsed.nth = positive(nth, nthEnd != nullptr ? nthEnd : nth + std::strlen(nth), kMaxNth);
        valid = parsed.nth != 0;
    }
    if (valid && ms != nullptr) {
        parsed.slowMs = positive(ms, ms + std::strlen(ms), kMaxSlowMs);
        valid = parsed.slowMs != 0;
    }
    if (!valid) {
        error = std::string("CLEARKEY_CDM_FAULT='") + fault +
                "' is neither crash|hang:<call>:<N> nor slow:<call>:<N>:<ms>, with <call> one "
                "of decode, decrypt, update, timer: no fault";
        return plan;
    }
    if (onceMarker != nullptr) {
        parsed.onceMarker = onceMarker;
    }
    return parsed;
}

void FaultInjector::at(FaultPlan::Point point) {
    if (plan_.action == FaultPlan::Action::kNone || point != plan_.point) {
        return;
    }
    const uint32_t call = ++calls_[static_cast<size_t>(point)];
    if (call != plan_.nth || !claimOnce()) {
        return;
    }
    switch (plan_.action) {
        case FaultPlan::Action::kCrash:
            crash();
            hang();
        case FaultPlan::Action::kHang:
            hang();
        case FaultPlan::Action::kSlow:
            std::this_thread::sleep_for(std::chrono::milliseconds(plan_.slowMs));
            return;
        case FaultPlan::Action::kNone:
            return;
    }
}

bool FaultInjector::claimOnce() const {
    if (plan_.onceMarker.empty()) {
        return true;
    }
    // Whoever creates the file fires; a file that cannot be made fires nowhere,
    // so that a restarted host is not caught in the same fault for ever.
    const int fd = ::open(plan_.onceMarker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno != EEXIST) {
            std::fprintf(stderr, "clearkeycdm: CLEARKEY_CDM_FAULT_ONCE=%s: %s: no fault\n",
                         plan_.onceMarker.c_str(), std::strerror(errno));
        }
        return false;
    }
    ::close(fd);
    return true;
}
