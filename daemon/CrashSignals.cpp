#include "daemon/CrashSignals.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "daemon/SafeLine.h"

namespace {

// What the handler reads; set while a CrashSignals exists.
std::atomic<const DaemonNames*> installedNames{nullptr};
std::atomic<const media::CdmWatchdog*> installedWatchdog{nullptr};

// Room for a handler that writes one line and unlinks a few names.
constexpr size_t kStackSize = 64 * 1024;
// Calls named in the line; more are not expected at once.
constexpr size_t kNamedCalls = 4;

const char* signalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "a signal";
    }
}

void onCrash(int signal, siginfo_t* /*info*/, void* /*context*/) {
    const int savedErrno = errno;
    SafeLine line;
    line.add("Received ").add(signalName(signal));
    media::CdmCall calls[kNamedCalls];
    const media::CdmWatchdog* watchdog = installedWatchdog.load();
    const size_t count = watchdog != nullptr ? watchdog->callsInProgress(calls, kNamedCalls) : 0;
    if (count == 0) {
        line.add(" outside any CDM call");
    } else {
        line.add(count == 1 ? " during CDM call " : " during CDM calls ");
        for (size_t i = 0; i < count; ++i) {
            line.add(i == 0 ? "" : ", ").add(media::nameOf(calls[i]));
        }
    }
    line.add(": ending the daemon").writeTo(STDERR_FILENO);
    if (const DaemonNames* names = installedNames.load()) {
        names->removeAll();
    }
    errno = savedErrno;
    // SA_RESETHAND has put the default action back: the signal, pending until
    // the handler returns, then ends the process. A fault would come back by
    // itself; a signal sent (abort, kill) would not.
    ::raise(signal);
}

}  // namespace

CrashSignals::CrashSignals(const DaemonNames& names, const media::CdmWatchdog& watchdog) {
    installedNames = &names;
    installedWatchdog = &watchdog;

    const size_t size = std::max<size_t>(kStackSize, MINSIGSTKSZ);
    stack_ = std::make_unique<char[]>(size);
    stack_t stack{};
    stack.ss_sp = stack_.get();
    stack.ss_size = size;
    ::sigaltstack(&stack, &previousStack_);

    struct sigaction action {};
    action.sa_sigaction = &onCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], &action, &previous_[i]);
    }
}

CrashSignals::~CrashSignals() {
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        ::sigaction(kSignals[i], &previous_[i], nullptr);
    }
    ::sigaltstack(&previousStack_, nullptr);
    installedWatchdog = nullptr;
    installedNames = nullptr;
}
