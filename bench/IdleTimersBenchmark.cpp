// What an open session costs the daemon while nothing is played: with the
// development CDM renewing (its timer wakes about once a second), the
// daemon's CPU time and wake-ups over an idle stretch, for a client that
// said Hello (timers run) and one that did not (they are ignored). A
// wake-up per timer and nothing more is the goal.
//
//   idle_timers_benchmark [seconds]   (default 20)

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench/InProcessDaemon.h"

namespace {

const Bytes kKeyId = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                      0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
const Bytes kKey(16, 0x42);

struct Usage {
    double cpuMs;
    long wakeUps;  // voluntary context switches, every thread of the process
};

Usage usage() {
    rusage now{};
    ::getrusage(RUSAGE_SELF, &now);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return {ms(now.ru_utime) + ms(now.ru_stime), now.ru_nvcsw};
}

long linesWith(const std::string& path, const std::string& part) {
    std::ifstream trace(path);
    long count = 0;
    for (std::string line; std::getline(trace, line);) {
        count += line.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

bool measure(bool hello, int seconds) {
    const std::string trace = "/tmp/widevined-idle-trace-" + std::to_string(::getpid());
    ::unlink(trace.c_str());
    ::setenv("CLEARKEY_CDM_TRACE", trace.c_str(), 1);
    InProcessDaemon daemon(WIDEVINED_DEVCDM);
    if (!daemon.connected() || (hello && !daemon.hello()) || !daemon.openDecrypter(kKeyId, kKey)) {
        std::fprintf(stderr, "idle_timers_benchmark: the session did not open\n");
        return false;
    }
    const long firedBefore = linesWith(trace, "TimerExpired");
    const Usage before = usage();
    // Only this thread's sleep and the daemon's waits run meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Usage after = usage();
    const long fired = linesWith(trace, "TimerExpired") - firedBefore;
    const double cpuMs = after.cpuMs - before.cpuMs;
    // This thread's own sleep is one of them.
    const long wakeUps = after.wakeUps - before.wakeUps - 1;
    std::printf(
        "%-9s %3d s idle: %7.2f ms CPU (%.4f %%), %4ld wake-ups, %4ld timers fired, "
        "%.2f wake-ups a timer\n",
        hello ? "Hello" : "no Hello", seconds, cpuMs, cpuMs / (seconds * 10.0), wakeUps, fired,
        fired > 0 ? static_cast<double>(wakeUps) / fired : 0.0);
    ::unlink(trace.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    // Renewal every ten minutes: the CDM keeps its one-second timer running
    // and nothing expires while this measures.
    ::setenv("CLEARKEY_CDM_RENEWAL", "600", 1);
    return measure(true, seconds) && measure(false, seconds) ? 0 : 1;
}
