// The daemon waits with nanosleep in two places: a fixed pause before every
// decrypt, and the steps in which it polls for a challenge. Linked with
// --wrap=nanosleep, those calls (and only the ones in code linked into the
// target, not libFuzzer's or the C++ library's) end at once, as if the time
// had passed: about 55 ms an input otherwise, which would leave the fuzzer
// a few dozen inputs a second. The fake CDM answers inside its calls, so no
// wait is needed for anything to happen.

#include <time.h>

extern "C" int __wrap_nanosleep(const timespec*, timespec* remaining) {
    if (remaining != nullptr) {
        *remaining = timespec{};
    }
    return 0;
}
