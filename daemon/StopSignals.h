#pragma once

#include <signal.h>

#include <string>

#include "protocol/UniqueFd.h"

// SIGTERM, SIGINT and SIGHUP as a descriptor the daemon waits on beside its
// client, so that a service manager's stop (or Ctrl-C) ends it through its
// normal shutdown, regions and socket removed, instead of killing it. No
// handler runs: the signals are blocked and read from a signalfd.
//
// Made before any other thread starts, so that every thread, the CDM's
// included, inherits the blocked mask and no signal reaches a thread that
// would die of it.
class StopSignals {
public:
    StopSignals();
    // Drops what is still pending, then restores the mask the thread had.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Readable when a stop signal is pending; -1 if the signalfd failed.
    int descriptor() const { return fd_.get(); }
    // The pending signal's name ("SIGTERM"), or empty when none is pending.
    std::string take();

private:
    sigset_t previous_{};
    widevine::UniqueFd fd_;
};
