#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "protocol/Protocol.h"
#include "tests/daemon/DaemonHarness.h"

// What the daemon test files share: the fixture that starts each test from
// empty private directories, and checks on how a daemon ended.
namespace daemontest {

inline const std::string kWaiting = "Waiting for UNIX socket client!";
inline const std::string kConnected = "UNIX socket client connected!";
// DrainVideo without a decoder logs this and replies at once: tests send one
// after a request to know that the request has been handled.
inline const std::string kNoDecoderDrain = "WidevineDaemon: Drain NOT SUCCESSFUL (no decoder)";

struct Region {
    const char* name;
    off_t size;
};
inline constexpr Region kRegions[] = {
    {wire::kVideoInputName, wire::kVideoInputSize},
    {wire::kVideoOutputName, wire::kVideoOutputSize},
    {wire::kAudioBufferName, wire::kAudioBufferSize},
};

// The lines of a text file; none when it does not exist.
inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline bool exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

inline std::string shmPath(const char* name) {
    return std::string("/dev/shm") + name;
}

inline ::testing::AssertionResult exitedNormally(const ExitStatus& status) {
    if (status.killedByHarness) {
        return ::testing::AssertionFailure() << "the daemon did not exit in time";
    }
    if (status.signaled) {
        return ::testing::AssertionFailure() << "the daemon was killed by signal " << status.signal;
    }
    if (!status.exited || status.code != 0) {
        return ::testing::AssertionFailure() << "the daemon exited with status " << status.code;
    }
    return ::testing::AssertionSuccess();
}

// The socket and the three region names are gone, as after a clean shutdown.
inline ::testing::AssertionResult namesRemoved() {
    if (exists(wire::kSocketPath)) {
        return ::testing::AssertionFailure() << wire::kSocketPath << " is still there";
    }
    for (const Region& region : kRegions) {
        if (exists(shmPath(region.name))) {
            return ::testing::AssertionFailure() << region.name << " is still there";
        }
    }
    return ::testing::AssertionSuccess();
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isolated()) {
            GTEST_SKIP() << "daemon process tests skipped: " << isolationProblem();
        }
        clearPrivateDirectories();
    }

    // Starts the daemon and connects as its client once it waits for one.
    ::testing::AssertionResult startAndConnect(DaemonProcess& daemon, Client& client) {
        if (!daemon.start()) {
            return ::testing::AssertionFailure() << "could not start " << WIDEVINED_BINARY;
        }
        if (!daemon.waitForLine(Stream::kOut, kWaiting)) {
            return ::testing::AssertionFailure() << "the daemon never waited for a client";
        }
        if (!client.connect()) {
            return ::testing::AssertionFailure() << "could not connect to " << wire::kSocketPath;
        }
        if (!daemon.waitForLine(Stream::kOut, kConnected)) {
            return ::testing::AssertionFailure() << "the daemon never took the client";
        }
        return ::testing::AssertionSuccess();
    }
};

}  // namespace daemontest
