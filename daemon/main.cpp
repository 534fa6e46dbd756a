#include <cstdio>
#include <cstring>
#include <utility>

#include "daemon/StopSignals.h"
#include "daemon/WidevineDaemon.h"

namespace {

constexpr const char* kUsage =
    "Usage: widevined [--help | --version]\n"
    "\n"
    "Hosts the Widevine CDM (libwidevinecdm.so, found through the dynamic loader's\n"
    "search path, so LD_LIBRARY_PATH may pick it) for one media-player client.\n"
    "It listens at /var/run/widevine_socket, or takes the listening socket systemd\n"
    "hands over as descriptor 3; creates the shared-memory regions /wvVideoInput,\n"
    "/wvVideoOutput and /wvAudioBuffer with mode 0660; keeps the CDM's files in\n"
    "/var/lib/widevine. It serves one client and exits with status 0 when the\n"
    "client leaves; SIGTERM, SIGINT or SIGHUP stop it the same way, removing the\n"
    "socket it made and the regions.\n";

// The daemon takes no options: these only answer and exit.
int answer(const char* option) {
    if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "-h") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (std::strcmp(option, "--version") == 0) {
        std::printf("widevined %s\n", WIDEVINED_VERSION);
        return 0;
    }
    std::fprintf(stderr, "widevined: unknown option '%s'\n\n%s", option, kUsage);
    return 2;
}

}  // namespace

// Serves one client, then exits. The exit status is 0 on every path: the
// service manager starts a new daemon for the next client.
int main(int argc, char** argv) {
    if (argc > 1) {
        return answer(argv[1]);
    }
    StopSignals stopSignals;
    WidevineDaemon::Settings settings;
    settings.stopSignals = &stopSignals;
    WidevineDaemon daemon(std::move(settings));
    if (daemon.initialized()) {
        daemon.run();
    }
    return 0;
}
