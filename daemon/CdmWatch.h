#pragma once

#include <chrono>
#include <string>

#include "cdm/CdmWatchdog.h"
#include "daemon/CrashSignals.h"
#include "daemon/DaemonNames.h"

// The exit status of a daemon ended by a CDM call that did not return in
// time (EX_SOFTWARE): a clean exit is 0, a usage error 2, a crash a signal.
constexpr int kCdmHungExitStatus = 70;

// The daemon's watch over the CDM (--cdm-call-timeout): a call running past
// its bound ends the daemon, logged, with the daemon's names and the CDM's
// half-written storage files removed and kCdmHungExitStatus; a crash is
// logged and cleaned up after by CrashSignals. Without it nothing of this
// runs: no thread, no handler.
class CdmWatch {
public:
    // `profile` is the CDM's storage prefix, as CdmFileIoImpl takes it.
    CdmWatch(std::chrono::milliseconds timeout, const DaemonNames& names, std::string profile);
    CdmWatch(const CdmWatch&) = delete;
    CdmWatch& operator=(const CdmWatch&) = delete;

    media::CdmWatchdog& watchdog() { return watchdog_; }

private:
    // Runs on the watchdog's thread and never returns.
    [[noreturn]] void endDaemon(const media::CdmWatchdog::Overrun& overrun) const;

    const DaemonNames names_;
    const std::string profile_;
    media::CdmWatchdog watchdog_;
    // After the watchdog, whose calls it names.
    CrashSignals crashSignals_;
};
