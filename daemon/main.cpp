#include "daemon/WidevineDaemon.h"

// Serves one client, then exits. The exit status is 0 on every path: the
// service manager starts a new daemon for the next client.
int main() {
    WidevineDaemon daemon;
    if (daemon.initialized()) {
        daemon.run();
    }
    return 0;
}
