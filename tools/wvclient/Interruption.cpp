#include "tools/wvclient/Interruption.h"

#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <initializer_list>

namespace wvclient {

namespace {

volatile std::sig_atomic_t caught = 0;

void remember(int signal) {
    caught = signal;
}

}  // namespace

void catchInterruptions() {
    struct sigaction action {};
    action.sa_handler = remember;
    sigemptyset(&action.sa_mask);
    // The daemon's replies are awaited to the end: a request cut off midway
    // would leave the client library out of step with the daemon.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

int interruption() {
    return caught;
}

void dieOfInterruption() {
    std::signal(caught, SIG_DFL);
    std::raise(caught);
    std::_Exit(128 + caught);
}

}  // namespace wvclient
