#include "tools/check-cdm/CdmProbe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "cdm/ContentDecryptionModule.h"
#include "tools/check-cdm/StubHost.h"

namespace checkcdm {

namespace {

constexpr char kKeySystem[] = "com.widevine.alpha";
// A version string longer than this is cut: it is only printed.
constexpr size_t kMaxVersionLength = 256;

// The child's report, one line a fact, in the order they happen:
//   step <what it is about to do>
//   version <GetCdmVersion's string>
//   interface <n> <0|1>
//   error <why it stopped>
//   done
class ChildReport {
public:
    explicit ChildReport(int fd) : fd_(fd) {}

    void line(const std::string& text) {
        std::string out = text + "\n";
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = write(fd_, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

private:
    int fd_;
};

std::string oneLine(const char* text) {
    std::string s = text ? text : "";
    if (s.size() > kMaxVersionLength) {
        s.resize(kMaxVersionLength);
    }
    for (char& c : s) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return s;
}

// Each accepted instance is Destroy()ed at once, through its own interface.
template <typename Interface>
void tryInterface(CreateCdmInstanceFunc create, StubHost& host, ChildReport& report) {
    const std::string v = std::to_string(Interface::kVersion);
    report.line("step CreateCdmInstance(" + v + ")");
    void* instance =
        create(Interface::kVersion, kKeySystem, sizeof(kKeySystem) - 1, &StubHost::getHost, &host);
    if (instance) {
        report.line("step Destroy of interface " + v);
        static_cast<Interface*>(instance)->Destroy();
    }
    report.line("interface " + v + (instance ? " 1" : " 0"));
}

template <typename... Interfaces>
void tryInOrder(cdm::InterfaceList<Interfaces...>,
                CreateCdmInstanceFunc create,
                StubHost& host,
                ChildReport& report) {
    (tryInterface<Interfaces>(create, host, report), ...);
}

[[noreturn]] void runChild(const std::string& path, int fd) {
    // A crash is expected here at times: no core file for it, and no
    // handler of ours (a sanitizer's, in a sanitizer build) turning the
    // signal into an exit status.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    for (int crash : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        signal(crash, SIG_DFL);
    }
    // Whatever the CDM prints must not mix with our report on stdout.
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
        dup2(devNull, STDOUT_FILENO);
    }

    ChildReport report(fd);
    report.line("step dlopen");
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        report.line("error dlopen failed: " + oneLine(dlerror()));
        _exit(0);
    }
    auto initialize =
        reinterpret_cast<InitializeCdmModuleFunc>(dlsym(library, "InitializeCdmModule_4"));
    auto deinitialize =
        reinterpret_cast<DeinitializeCdmModuleFunc>(dlsym(library, "DeinitializeCdmModule"));
    auto create = reinterpret_cast<CreateCdmInstanceFunc>(dlsym(library, "CreateCdmInstance"));
    auto version = reinterpret_cast<GetCdmVersionFunc>(dlsym(library, "GetCdmVersion"));
    if (!initialize || !deinitialize || !create || !version) {
        report.line("error an entry point is missing after loading");
        _exit(0);
    }
    report.line("step InitializeCdmModule_4");
    initialize();
    report.line("step GetCdmVersion");
    report.line("version " + oneLine(version()));

    StubHost host;
    tryInOrder(cdm::InterfaceTryOrder{}, create, host, report);
    report.line("step DeinitializeCdmModule");
    deinitialize();
    report.line("done");
    // No dlclose and no exit handlers: the CDM's threads may still run.
    _exit(0);
}

void parseLine(const std::string& line, ProbeResult* result, std::string* step) {
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "step") {
        *step = value;
    } else if (key == "version") {
        result->haveVersion = true;
        result->cdmVersion = value;
    } else if (key == "interface") {
        std::istringstream in(value);
        InterfaceAnswer answer;
        int accepted = 0;
        if (in >> answer.version >> accepted) {
            answer.accepted = accepted == 1;
            result->interfaces.push_back(answer);
        }
    } else if (key == "error") {
        result->failure = value;
    } else if (key == "done") {
        result->finished = true;
    }
}

std::string signalText(int signal) {
    const char* name = strsignal(signal);
    return "signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : "");
}

std::string secondsText(std::chrono::milliseconds time) {
    const auto ms = time.count();
    if (ms % 1000 == 0) {
        return std::to_string(ms / 1000) + " s";
    }
    return std::to_string(ms) + " ms";
}

}  // namespace

ProbeResult probeCdm(const std::string& path, std::chrono::milliseconds timeout) {
    ProbeResult result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.failure = std::string("could not start the probe: ") + std::strerror(errno);
        return result;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        result.failure = std::string("could not start the probe: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        runChild(path, fds[1]);
    }
    close(fds[1]);

    // Read until the child closes the pipe or the time is up. The CDM's own
    // threads or children may keep the pipe open past "done"; that is fine.
    std::string received, step;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0) {
            continue;  // interrupted, or the deadline check above ends it
        }
        char buffer[4096];
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        received.append(buffer, static_cast<size_t>(n));
        if (received.find("\ndone\n") != std::string::npos || received.rfind("done\n", 0) == 0) {
            break;
        }
    }
    close(fds[0]);

    size_t start = 0;
    for (size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
        parseLine(received.substr(start, end - start), &result, &step);
    }

    // After "done" (or a closed pipe) the child only has to exit; one that
    // does not by the deadline is killed.
    int status = 0;
    pid_t waited = 0;
    while (!timedOut && (waited = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        usleep(10000);
    }
    if (waited == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        if (!result.finished && result.failure.empty()) {
            result.failure =
                "hung while loading: no answer within " + secondsText(timeout) + ", in " + step;
        }
        return result;
    }
    if (result.finished || !result.failure.empty()) {
        return result;
    }
    if (WIFSIGNALED(status)) {
        result.failure = "crashed while loading: " + signalText(WTERMSIG(status)) + " in " + step;
    } else if (WIFEXITED(status)) {
        result.failure = "exited with status " + std::to_string(WEXITSTATUS(status)) +
                         " while loading, in " + step;
    }
    return result;
}

}  // namespace checkcdm
