#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "daemon/WidevineDaemon.h"

// A WidevineDaemon in a child process of its own, as the player meets it,
// with a socket and region names of its own, and the client connected to it.
// Its log goes to /dev/null: the writes still cost what they cost, a
// terminal's speed does not. It ends when the client leaves.
class ForkedDaemon {
public:
    ForkedDaemon(const std::string& name, const std::string& cdmLibrary) {
        const std::string tag = name + std::to_string(::getpid());
        settings_.socketPath = "/tmp/widevined-" + tag;
        settings_.regionNames = {"/wv" + tag + "in", "/wv" + tag + "out", "/wv" + tag + "audio"};
        settings_.cdmLibrary = cdmLibrary;
        settings_.cdmProfile = "/tmp/widevined-profile-" + tag;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            WidevineDaemon served(settings_);
            if (served.initialized()) {
                served.run();
            }
            ::_exit(0);
        }
        connect();
    }
    ~ForkedDaemon() {
        ::close(fd_);
        ::waitpid(pid_, nullptr, 0);
    }
    ForkedDaemon(const ForkedDaemon&) = delete;
    ForkedDaemon& operator=(const ForkedDaemon&) = delete;

    bool connected() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }
    pid_t pid() const { return pid_; }
    // Where the CDM keeps its files: this prefix, then their names.
    const std::string& cdmProfile() const { return settings_.cdmProfile; }

private:
    void connect() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, settings_.socketPath.c_str(), sizeof(address.sun_path) - 1);
        // The child may not be listening yet.
        for (int attempt = 0; attempt < 500; ++attempt) {
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
                fd_ = fd;
                return;
            }
            ::close(fd);
            ::usleep(10000);
        }
    }

    WidevineDaemon::Settings settings_;
    pid_t pid_ = -1;
    int fd_ = -1;
};
