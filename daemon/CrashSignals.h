#pragma once

#include <signal.h>

#include <memory>

#include "cdm/CdmWatchdog.h"
#include "daemon/DaemonNames.h"

// With the CDM watched: a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT),
// in the CDM or anywhere else, is logged with the signal and the CDM calls
// running, the daemon's names are removed, and the process then dies of the
// signal as it would have. The handler runs on an alternate stack on the
// thread that installs it (the command thread), so that a stack overflow
// there is logged too. One at a time in a process.
class CrashSignals {
public:
    // Both must outlive this object.
    CrashSignals(const DaemonNames& names, const media::CdmWatchdog& watchdog);
    // Restores the handlers and the stack the thread had.
    ~CrashSignals();
    CrashSignals(const CrashSignals&) = delete;
    CrashSignals& operator=(const CrashSignals&) = delete;

private:
    static constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

    struct sigaction previous_[sizeof(kSignals) / sizeof(kSignals[0])] = {};
    std::unique_ptr<char[]> stack_;
    stack_t previousStack_{};
};
