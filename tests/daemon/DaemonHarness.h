#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ByteWriter.h"
#include "protocol/Protocol.h"

// Runs the real widevined binary as a child process and talks to it the way
// the media player does. Every wait has a limit, and the daemon is killed when
// one runs out, so a failing test never hangs.
namespace daemontest {

using Bytes = std::vector<uint8_t>;
using Milliseconds = std::chrono::milliseconds;

// Generous for a sanitizer build on a loaded machine; only a failing test waits this long.
constexpr Milliseconds kTimeout{5000};

// main() moves the test process into a mount namespace of its own, with tmpfs
// over /var/run, /dev/shm and /var/lib/widevine, before any test runs. The
// daemons it starts inherit that namespace.
bool isolated();
// Why the isolation did not happen, for the skip message.
const std::string& isolationProblem();
// Empties the private tmpfs mounts, so that each test starts from nothing.
// Only meaningful when isolated().
void clearPrivateDirectories();

// A request: id, command code, then whatever `fields` appends.
Bytes request(uint16_t id,
              uint8_t code,
              const std::function<void(wire::ByteWriter&)>& fields = nullptr);
Bytes request(uint16_t id,
              wire::Command command,
              const std::function<void(wire::ByteWriter&)>& fields = nullptr);

enum class Stream { kOut, kErr };

struct ExitStatus {
    bool exited = false;  // ended by exit(); code is valid
    int code = -1;
    bool signaled = false;  // ended by a signal; signal is valid
    int signal = 0;
    bool killedByHarness = false;  // a wait ran out and the harness killed it
};

class DaemonProcess {
public:
    struct Options {
        // Put in front of the daemon's path, e.g. a socket activator.
        std::vector<std::string> wrapper;
        // NAME=VALUE entries added to the inherited environment; they replace
        // inherited entries of the same name.
        std::vector<std::string> environment;
        // After the daemon's path.
        std::vector<std::string> arguments;
        // Set in the child before exec; otherwise the test's own umask applies.
        std::optional<mode_t> umask;
    };

    DaemonProcess();
    explicit DaemonProcess(Options options);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    bool start();
    pid_t pid() const { return pid_; }

    // Waits until `line` has been printed (whole line, exact text). False when
    // the stream ends without it or the time runs out; the latter kills the daemon.
    bool waitForLine(Stream stream, const std::string& line, Milliseconds timeout = kTimeout);
    // Same, for a line containing `part`.
    bool waitForLineContaining(Stream stream,
                               const std::string& part,
                               Milliseconds timeout = kTimeout);

    // Everything printed so far, including what is still unread in the pipe.
    std::vector<std::string> lines(Stream stream);
    size_t count(Stream stream, const std::string& line);

    // Waits for the daemon to end; kills it when the time runs out.
    ExitStatus waitForExit(Milliseconds timeout = kTimeout);
    void kill();

    // Stops and resumes the daemon, so that several requests are certainly
    // queued before it reads the first of them.
    bool freeze();
    void thaw();

    // A system call the daemon's command thread sleeps in, as /proc shows
    // it: the call's number and its arguments.
    struct Asleep {
        long call;
        std::vector<unsigned long long> args;
    };
    // Waits until the command thread sleeps in a system call that `matches`:
    // from then on only what that call waits for moves it on, so a test may
    // assert what has not happened yet. None when it does not in time.
    std::optional<Asleep> waitUntilAsleep(const std::function<bool(const Asleep&)>& matches,
                                          Milliseconds timeout = kTimeout) const;

private:
    struct Capture {
        int fd = -1;
        bool ended = false;
        std::string partial;
        std::vector<std::string> lines;
    };

    Capture& capture(Stream stream) { return stream == Stream::kOut ? out_ : err_; }
    bool waitUntil(Stream stream,
                   const std::function<bool(const std::string&)>& matches,
                   Milliseconds timeout);
    void readLoop();
    // Reads whatever the pipes hold now; the caller holds mutex_.
    void pumpLocked();
    void recordStatus(int status);

    Options options_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    ExitStatus status_;

    std::mutex mutex_;
    std::condition_variable changed_;
    Capture out_;
    Capture err_;
    bool stopReading_ = false;
    std::thread reader_;
};

// The media player's end of the connection.
class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The daemon's own socket is SOCK_SEQPACKET; a handed-over one may be of another type.
    bool connect(const std::string& path = wire::kSocketPath, int type = SOCK_SEQPACKET);
    // Blocking send of one packet; false when it was not taken whole.
    bool send(const Bytes& message);
    // One reply; none when the time runs out or the daemon has closed the connection.
    std::optional<Bytes> receive(Milliseconds timeout = kTimeout);
    // True when no reply is there to read now (a closed connection counts as
    // none). It shows that none was sent only after something that proves
    // none can still come: the daemon's exit, or the answer to a later request.
    bool staysQuiet();
    // Wakes a thread blocked in send on this connection.
    void shutdown();
    void close();
    int descriptor() const { return fd_; }

private:
    int fd_ = -1;
    // Reused by receive; only one thread receives.
    Bytes buffer_;
};

}  // namespace daemontest
