// The smallest request's round trip through the daemon (an empty CheckKeys:
// receive, dispatch, its log line, the reply) against a bare SEQPACKET echo,
// each served by a process of its own, as the player and the daemon are.
// The daemon's log goes to /dev/null: its write still counts, a terminal's
// speed does not.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/ForkedDaemon.h"
#include "protocol/Bytes.h"
#include "protocol/CheckKeys.h"

namespace {

// A child process serving the echo's end of a socket; killed when the benchmark ends.
class Server {
public:
    template <typename Serve>
    explicit Server(Serve serve) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            serve();
            ::_exit(0);
        }
    }
    ~Server() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

void roundTrips(benchmark::State& state, int fd, const Bytes& request) {
    uint8_t reply[64];
    for (auto _ : state) {
        if (::send(fd, request.data(), request.size(), 0) < 0 ||
            ::recv(fd, reply, sizeof reply, 0) <= 0) {
            state.SkipWithError("the server went away");
            break;
        }
    }
}

const Bytes& smallestRequest() {
    static const Bytes request = *wire::encodeRequest(0x0401, wire::CheckKeysRequest{});
    return request;
}

void BM_RawSeqpacketEcho(benchmark::State& state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds);
    Server echo([&] {
        ::close(fds[0]);
        uint8_t buffer[64];
        ssize_t n;
        // Answers with the id, as the daemon answers an empty CheckKeys.
        while ((n = ::recv(fds[1], buffer, sizeof buffer, 0)) > 0) {
            ::send(fds[1], buffer, 2, 0);
        }
    });
    ::close(fds[1]);
    roundTrips(state, fds[0], smallestRequest());
    ::close(fds[0]);
}
BENCHMARK(BM_RawSeqpacketEcho)->UseRealTime();

void BM_SmallestRequestThroughDaemon(benchmark::State& state) {
    ForkedDaemon daemon("roundtrip", "libwidevinecdm.so");
    if (!daemon.connected()) {
        state.SkipWithError("no daemon");
        return;
    }
    roundTrips(state, daemon.descriptor(), smallestRequest());
}
BENCHMARK(BM_SmallestRequestThroughDaemon)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
