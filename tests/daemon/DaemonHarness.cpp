/*
 * Moves the test process into a private mount namespace before gtest starts, then runs the daemon
 * binary as a child in its own process group with stdout and stderr on nonblocking pipes. A reader
 * thread and every waiting call share mutex_ and drain those pipes through pumpLocked into
 * per-stream line lists, and changed_ wakes waiters after each pump. The line and exit waits are
 * bounded by deadlines and kill the daemon when they run out. The destructor kills and reaps the
 * child, stops the reader and only then closes the pipes. Client holds one Unix socket connection,
 * with a send timeout and polled, bounded receives.
 */
#include "tests/daemon/DaemonHarness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Read in start() to copy the inherited environment into the daemon's envp.
extern char** environ;

namespace daemontest {
namespace {

// Set only after every isolation step has succeeded; clearPrivateDirectories does nothing until
// then.
bool gIsolated = false;
// This default holds when isolate() never ran; each failing step overwrites it.
std::string gIsolationProblem = "the test process was not isolated";

// One tmpfs target, with its options string passed as mount data.
struct PrivateMount {
    const char* path;
    const char* options;
};

// /var/run is a symlink to /run on Debian; the mount follows it, which only
// matters inside this namespace.
constexpr PrivateMount kPrivateMounts[] = {
    {"/var/run", "mode=0755"},
    {"/dev/shm", "mode=1777"},
    {"/var/lib/widevine", "mode=0755"},
};

// Must be called right after the failing call, before anything else can change errno.
std::string withError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Must run while the process has a single thread: unshare(CLONE_NEWNS) is
// refused when threads share the file-system context.
void isolate() {
    // Each early return leaves gIsolated false, so a test can skip with the recorded reason.
    if (::geteuid() != 0) {
        gIsolationProblem = "needs root to run the daemon in a private mount namespace";
        return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        gIsolationProblem = withError("unshare(CLONE_NEWNS) failed");
        return;
    }
    // Nothing mounted from here on may propagate back to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        gIsolationProblem = withError("making / private failed");
        return;
    }
    // A failure to create the directory is ignored here; it then shows up as the tmpfs mount
    // failing on that path.
    std::error_code ignored;
    std::filesystem::create_directories("/var/lib/widevine", ignored);
    // A failure part way leaves the earlier tmpfs mounts in place, but gIsolated stays false.
    for (const PrivateMount& mount : kPrivateMounts) {
        if (::mount("tmpfs", mount.path, "tmpfs", 0, mount.options) != 0) {
            gIsolationProblem = withError(std::string("mounting tmpfs on ") + mount.path);
            return;
        }
    }
    gIsolated = true;
}

// The pointers point into the strings' own buffers, so `strings` must outlive the result and stay
// unchanged; the trailing nullptr ends the list as execvpe requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

}  // namespace

bool isolated() {
    return gIsolated;
}

const std::string& isolationProblem() {
    return gIsolationProblem;
}

// Removes only the entries inside each mount and keeps the mount points; errors are ignored, so a
// path that cannot be listed is skipped.
void clearPrivateDirectories() {
    if (!gIsolated) {
        return;
    }
    for (const PrivateMount& mount : kPrivateMounts) {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(mount.path, ignored)) {
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }
}

// Layout: u16 id, u8 code, then the fields; with a null `fields` the message is just the three
// header bytes.
Bytes request(uint16_t id, uint8_t code, const std::function<void(wire::ByteWriter&)>& fields) {
    Bytes message;
    wire::ByteWriter writer(message);
    writer.u16(id);
    writer.u8(code);
    if (fields) {
        fields(writer);
    }
    return message;
}

Bytes request(uint16_t id,
              wire::Command command,
              const std::function<void(wire::ByteWriter&)>& fields) {
    return request(id, static_cast<uint8_t>(command), fields);
}

// --- DaemonProcess ---------------------------------------------------------

DaemonProcess::DaemonProcess() : DaemonProcess(Options{}) {}

DaemonProcess::DaemonProcess(Options options) : options_(std::move(options)) {}

// Killing and reaping comes first, and the stop flag then ends the reader within one 100 ms poll.
// The join must come before the close so that the reader never polls or reads a closed descriptor.
DaemonProcess::~DaemonProcess() {
    if (pid_ > 0 && !reaped_) {
        kill();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopReading_ = true;
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    for (Capture* capture : {&out_, &err_}) {
        if (capture->fd >= 0) {
            ::close(capture->fd);
        }
    }
}

bool DaemonProcess::start() {
    // execvpe runs argv[0], which is the first wrapper entry when one is given, and the daemon's
    // path otherwise.
    std::vector<std::string> args = options_.wrapper;
    args.push_back(WIDEVINED_BINARY);
    args.insert(args.end(), options_.arguments.begin(), options_.arguments.end());
    // An inherited entry that the options set again is left out: getenv
    // would find the inherited one first.
    auto overridden = [&](const char* entry) {
        for (const std::string& own : options_.environment) {
            const size_t nameEnd = own.find('=');
            if (nameEnd != std::string::npos &&
                std::strncmp(entry, own.c_str(), nameEnd + 1) == 0) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // A hand-over meant for the test runner must not reach the daemon.
        if (std::strncmp(*entry, "LISTEN_", 7) != 0 && !overridden(*entry)) {
            env.push_back(*entry);
        }
    }
    // Overrides come after the filtered inherited entries, so each name appears once.
    env.insert(env.end(), options_.environment.begin(), options_.environment.end());
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);

    // O_CLOEXEC closes the original pipe ends at exec, while dup2 gives the new descriptors 1 and
    // 2 no close-on-exec flag, so only those reach the daemon.
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        return false;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return false;
    }
    // A failed open is tolerated; the child then keeps the test's stdin.
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to exec: the parent has threads.
        ::setpgid(0, 0);
        if (devNull >= 0) {
            ::dup2(devNull, STDIN_FILENO);
        }
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        if (options_.umask) {
            ::umask(*options_.umask);
        }
        // The daemon must meet SIGPIPE as a service manager would start it.
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &defaultAction, nullptr);
        // A forked child keeps the parent's signal mask, so it is emptied before exec. If exec
        // fails, _exit(127) ends the child without running the parent's atexit handlers or
        // flushing its stdio buffers.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (devNull >= 0) {
        ::close(devNull);
    }
    // On a fork failure pid_ stays negative, so kill, the waits and the destructor leave it alone.
    if (pid_ < 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return false;
    }
    // Also here, so that kill() reaches the group even before the child ran.
    ::setpgid(pid_, pid_);
    // The read ends are nonblocking, so pumpLocked can read until EAGAIN without blocking while it
    // holds mutex_.
    out_.fd = outPipe[0];
    err_.fd = errPipe[0];
    ::fcntl(out_.fd, F_SETFL, ::fcntl(out_.fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(err_.fd, F_SETFL, ::fcntl(err_.fd, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] { readLoop(); });
    return true;
}

// Keeps the pipes drained, so that the daemon never blocks on its own log.
void DaemonProcess::readLoop() {
    // Ends when a stop is requested or both streams have reached end of file.
    for (;;) {
        pollfd fds[2];
        nfds_t count = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopReading_ || (out_.ended && err_.ended)) {
                return;
            }
            for (Capture* capture : {&out_, &err_}) {
                if (!capture->ended) {
                    // Only streams not yet ended are polled, so count is 0 to 2.
                    fds[count++] = pollfd{capture->fd, POLLIN, 0};
                }
            }
        }
        // Bounded, so that a stop request is noticed.
        ::poll(fds, count, 100);
        std::lock_guard<std::mutex> lock(mutex_);
        pumpLocked();
        // Notifies after every pump, even an empty one, so a waiter rechecks at least every 100
        // ms.
        changed_.notify_all();
    }
}

// Reads each stream until EAGAIN. Every complete line is stored without its '\n', and the rest
// stays in partial. End of file or a read error ends the stream and keeps any unfinished text as a
// last line. Example: reads of "a\nb" and then "c\n" give the lines "a" and "bc".
void DaemonProcess::pumpLocked() {
    char buffer[4096];
    for (Capture* capture : {&out_, &err_}) {
        while (!capture->ended) {
            const ssize_t n = ::read(capture->fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                break;
            }
            if (n <= 0) {
                capture->ended = true;
                if (!capture->partial.empty()) {
                    capture->lines.push_back(std::move(capture->partial));
                    capture->partial.clear();
                }
                break;
            }
            capture->partial.append(buffer, static_cast<size_t>(n));
            size_t newline;
            while ((newline = capture->partial.find('\n')) != std::string::npos) {
                capture->lines.push_back(capture->partial.substr(0, newline));
                capture->partial.erase(0, newline + 1);
            }
        }
    }
}

// Pumps the pipes itself, so output is seen without waiting for the reader thread. An ended stream
// returns false without a kill; only the deadline leads to kill().
bool DaemonProcess::waitUntil(Stream stream,
                              const std::function<bool(const std::string&)>& matches,
                              Milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Index of the first unexamined line, kept across wakeups, so each line is passed to
        // matches only once.
        size_t checked = 0;
        for (;;) {
            pumpLocked();
            const Capture& c = capture(stream);
            for (; checked < c.lines.size(); ++checked) {
                if (matches(c.lines[checked])) {
                    return true;
                }
            }
            if (c.ended) {
                return false;
            }
            // A notify or a spurious wakeup just loops; the loop leaves only once the deadline has
            // really passed.
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= deadline) {
                break;
            }
        }
    }
    // Runs after the lock is released; kill() does not take mutex_.
    kill();
    return false;
}

bool DaemonProcess::waitForLine(Stream stream, const std::string& line, Milliseconds timeout) {
    return waitUntil(
        stream, [&](const std::string& candidate) { return candidate == line; }, timeout);
}

bool DaemonProcess::waitForLineContaining(Stream stream,
                                          const std::string& part,
                                          Milliseconds timeout) {
    return waitUntil(
        stream,
        [&](const std::string& candidate) { return candidate.find(part) != std::string::npos; },
        timeout);
}

// Returns a copy, so the caller can iterate without the lock while the reader keeps appending.
std::vector<std::string> DaemonProcess::lines(Stream stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    pumpLocked();
    return capture(stream).lines;
}

// Counts whole-line exact matches, after a pump through lines().
size_t DaemonProcess::count(Stream stream, const std::string& line) {
    size_t n = 0;
    for (const std::string& candidate : lines(stream)) {
        n += candidate == line ? 1 : 0;
    }
    return n;
}

// Sets reaped_ for every status passed, so kill, thaw, freeze and the waits then leave the pid
// alone.
void DaemonProcess::recordStatus(int status) {
    reaped_ = true;
    if (WIFEXITED(status)) {
        status_.exited = true;
        status_.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        status_.signaled = true;
        status_.signal = WTERMSIG(status);
    }
}

// Polls with WNOHANG every 5 ms. At the deadline it marks killedByHarness, sends SIGKILL and
// blocks until the child is reaped. A waitpid error other than EINTR returns the stored status
// with reaped_ unchanged, and so does a child that was never started.
ExitStatus DaemonProcess::waitForExit(Milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && !reaped_) {
        int status = 0;
        const pid_t result = ::waitpid(pid_, &status, WNOHANG);
        if (result == pid_) {
            recordStatus(status);
            break;
        }
        if (result < 0 && errno != EINTR) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            status_.killedByHarness = true;
            kill();
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            recordStatus(status);
            break;
        }
        std::this_thread::sleep_for(Milliseconds(5));
    }
    return status_;
}

// Nothing is sent once the child is reaped, because its pid may then belong to another process.
void DaemonProcess::kill() {
    if (pid_ > 0 && !reaped_) {
        // The whole group: a wrapper may not have exec'd the daemon yet.
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }
}

// WUNTRACED makes waitpid report the stop. If the child ended instead, its status is recorded and
// false is returned.
bool DaemonProcess::freeze() {
    if (pid_ <= 0 || reaped_ || ::kill(pid_, SIGSTOP) != 0) {
        return false;
    }
    for (;;) {
        int status = 0;
        const pid_t result = ::waitpid(pid_, &status, WUNTRACED);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result != pid_) {
            return false;
        }
        if (WIFSTOPPED(status)) {
            return true;
        }
        recordStatus(status);
        return false;
    }
}

void DaemonProcess::thaw() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGCONT);
    }
}

// Polls /proc every 1 ms. The file missing, an unreadable file or a "running" line is simply
// retried until the deadline. Unlike the line waits, running out of time here does not kill the
// daemon.
std::optional<DaemonProcess::Asleep> DaemonProcess::waitUntilAsleep(
    const std::function<bool(const Asleep&)>& matches,
    Milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
    for (;;) {
        // "running" while it runs; else the call's number, its six
        // arguments, the stack pointer and the program counter.
        std::ifstream file(path);
        std::string first;
        if (file >> first && !first.empty() && std::isdigit(static_cast<unsigned char>(first[0]))) {
            Asleep asleep{std::stol(first), {}};
            // Base 16 accepts the "0x" prefix of each argument. The stack pointer and program
            // counter are left unread, and a line with fewer than six arguments is never matched.
            for (std::string arg; asleep.args.size() < 6 && file >> arg;) {
                asleep.args.push_back(std::stoull(arg, nullptr, 16));
            }
            if (asleep.args.size() == 6 && matches(asleep)) {
                return asleep;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(Milliseconds(1));
    }
}

// --- Client -----------------------------------------------------------------

Client::~Client() {
    close();
}

bool Client::connect(const std::string& path, int type) {
    // Closing first keeps a second connect from leaking the earlier descriptor.
    close();
    // CLOEXEC: a daemon started later must not hold this connection open.
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path longer than sun_path minus one is cut short; the zeroed address keeps it
    // NUL-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // A send blocked on a daemon that never reads must end too.
    timeval limit{};
    // Only whole seconds are kept and tv_usec stays zero; with kTimeout at 5000 ms that is a
    // 5-second send limit.
    limit.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kTimeout).count();
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close();
        return false;
    }
    return true;
}

// MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of SIGPIPE. A send that runs out
// of time or is taken only in part returns false.
bool Client::send(const Bytes& message) {
    ssize_t result;
    do {
        result = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
    } while (result < 0 && errno == EINTR);
    return result >= 0 && static_cast<size_t>(result) == message.size();
}

std::optional<Bytes> Client::receive(Milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Recomputed on each try; a remainder below zero is clamped to 0, so the last poll returns
        // at once.
        const auto left =
            std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd_, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        // Larger than any reply: a CheckKeys reply of empty key ids is 1.5 times its request.
        buffer_.resize(2 * wire::kMaxRequestSize);
        // MSG_DONTWAIT keeps a retry after EAGAIN from blocking past the deadline. On
        // SOCK_SEQPACKET each recv takes one packet, and any part beyond the buffer is lost.
        const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // 0: closed; an error such as ECONNRESET: closed with requests unread.
        if (n <= 0) {
            return std::nullopt;
        }
        return Bytes(buffer_.begin(), buffer_.begin() + n);
    }
}

// A zero timeout polls just once; a closed connection also gives no value.
bool Client::staysQuiet() {
    return !receive(Milliseconds(0)).has_value();
}

// Leaves the descriptor open; close() or the destructor still releases it.
void Client::shutdown() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
    }
}

void Client::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace daemontest

// Isolation only records its outcome; each test decides through isolated() whether to skip.
int main(int argc, char** argv) {
    // Before anything can start a thread.
    daemontest::isolate();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
