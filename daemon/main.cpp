/*
 * Reads the options from the command line and three environment variables, then prints the help or
 * the version, reports a usage error, or builds the daemon's settings and serves one client. The
 * settings carry the stop signals, the CDM call timeout, the preload switch and any changed
 * decrypt pause into WidevineDaemon. Its constructor does the whole start-up, including the wait
 * for the client, and run() is called only when that start-up succeeded.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/Log.h"
#include "daemon/DaemonOptions.h"
#include "daemon/StopSignals.h"
#include "daemon/WidevineDaemon.h"

namespace {

// Printed to stdout for --help, and to stderr after the message of a usage error.
constexpr const char* kUsage =
    "Usage: widevined [--help | --version | --cdm-call-timeout SECONDS]\n"
    "                 [--decrypt-pause-ms MS] [--preload-cdm]\n"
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
    "                              the socket it made and the regions are removed.\n"
    "  --decrypt-pause-ms MS       pause MS milliseconds, 0 to 1000, before each\n"
    "                              decrypt call into the CDM (also\n"
    "                              WIDEVINED_DECRYPT_PAUSE_MS=MS; 5, the default,\n"
    "                              unless the CDM is known to do without it).\n"
    "  --preload-cdm               open the CDM library while waiting for the\n"
    "                              client, so that InitCdm finds it loaded (also\n"
    "                              WIDEVINED_PRELOAD_CDM=1; 0 there: off, the\n"
    "                              default). Worth it for a daemon started ahead\n"
    "                              of its player.\n";

}  // namespace

// Serves one client, then exits. The exit status is 0 on every path but a
// usage error (2) and, with the CDM watched, a CDM call that hung (70): the
// service manager starts a new daemon for the next client.
int main(int argc, char** argv) {
    DaemonOptions::Environment environment;
    // Each of these is null when the variable is unset; parse takes them together with argv.
    environment.cdmCallTimeout = std::getenv("WIDEVINED_CDM_CALL_TIMEOUT");
    environment.decryptPause = std::getenv("WIDEVINED_DECRYPT_PAUSE_MS");
    environment.preloadCdm = std::getenv("WIDEVINED_PRELOAD_CDM");
    const DaemonOptions options = DaemonOptions::parse(argc, argv, environment);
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
    // Declared before the daemon, so it is destroyed after it: the daemon keeps only a pointer to
    // it, which stays valid through the daemon's shutdown.
    StopSignals stopSignals;
    WidevineDaemon::Settings settings;
    settings.stopSignals = &stopSignals;
    settings.cdmCallTimeout = options.cdmCallTimeout;
    settings.preloadCdm = options.preloadCdm;
    // The pause is written only when one was given and it differs from the one the config already
    // holds. Given the same value, nothing changes and nothing is logged.
    if (options.decryptPause && *options.decryptPause != settings.cdmConfig.decryptPause) {
        // Only a changed pause is logged: the default daemon's log stays as it was.
        settings.cdmConfig.decryptPause = *options.decryptPause;
        // Converted to milliseconds so that the log line compares like units with the given pause.
        const auto defaultPause =
            std::chrono::duration_cast<std::chrono::milliseconds>(media::kDefaultDecryptPause);
        logging::out("Pausing ", options.decryptPause->count(),
                     " ms before each CDM decrypt call, not the default ", defaultPause.count());
    }
    // This blocks until a client connects, a stop signal comes, or start-up fails.
    WidevineDaemon daemon(std::move(settings));
    // This is false when the socket or the regions could not be set up, no client was accepted, or
    // a stop signal came before the client. In each of those cases main still exits with 0.
    if (daemon.initialized()) {
        daemon.run();
    }
    return 0;
}
