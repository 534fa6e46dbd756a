#include <cstdio>
#include <cstdlib>
#include <utility>

#include "daemon/DaemonOptions.h"
#include "daemon/StopSignals.h"
#include "daemon/WidevineDaemon.h"

namespace {

constexpr const char* kUsage =
    "Usage: widevined [--help | --version | --cdm-call-timeout SECONDS]\n"
    "\n"
    "Hosts the Widevine CDM (libwidevinecdm.so, found through the dynamic loader's\n"
    "search path, so LD_LIBRARY_PATH may pick it) for one media-player client.\n"
    "It listens at /var/run/widevine_socket, or takes the listening socket systemd\n"
    "hands over as descriptor 3; creates the shared-memory regions /wvVideoInput,\n"
    "/wvVideoOutput and /wvAudioBuffer with mode 0660; keeps the CDM's files in\n"
    "/var/lib/widevine. It serves one client and exits with status 0 when the\n"
    "client leaves; SIGTERM, SIGINT or SIGHUP stop it the same way, removing the\n"
    "socket it made and the regions.\n"
    "\n"
    "  --cdm-call-timeout SECONDS  watch every call into the CDM (also\n"
    "                              WIDEVINED_CDM_CALL_TIMEOUT=SECONDS; 0: off,\n"
    "                              the default). A frame or sample call running\n"
    "                              longer than SECONDS, or any other call five\n"
    "                              times that, ends the daemon with status 70;\n"
    "                              a crash is logged with its signal. Either way\n"
    "                              the socket it made and the regions are removed.\n";

}  // namespace

// Serves one client, then exits. The exit status is 0 on every path but a
// usage error (2) and, with the CDM watched, a CDM call that hung (70): the
// service manager starts a new daemon for the next client.
int main(int argc, char** argv) {
    const DaemonOptions options =
        DaemonOptions::parse(argc, argv, std::getenv("WIDEVINED_CDM_CALL_TIMEOUT"));
    switch (options.action) {
        case DaemonOptions::Action::kHelp:
            std::fputs(kUsage, stdout);
            return 0;
        case DaemonOptions::Action::kVersion:
            std::printf("widevined %s\n", WIDEVINED_VERSION);
            return 0;
        case DaemonOptions::Action::kUsageError:
            std::fprintf(stderr, "widevined: %s\n\n%s", options.error.c_str(), kUsage);
            return 2;
        case DaemonOptions::Action::kRun:
            break;
    }
    StopSignals stopSignals;
    WidevineDaemon::Settings settings;
    settings.stopSignals = &stopSignals;
    settings.cdmCallTimeout = options.cdmCallTimeout;
    WidevineDaemon daemon(std::move(settings));
    if (daemon.initialized()) {
        daemon.run();
    }
    return 0;
}
