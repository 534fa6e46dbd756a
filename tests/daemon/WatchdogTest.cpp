// The daemon's watch over the CDM (--cdm-call-timeout), with the development
// CDM made to hang, crash or dawdle at a chosen call (CLEARKEY_CDM_FAULT): a
// hung call ends the daemon with status 70 and a crash kills it with its
// signal, each logged and leaving no names behind; the next daemon serves
// cleanly; calls within their bounds are served; without the option nothing
// watches at all.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "client/src/ClearKey.h"
#include "protocol/DecodeVideo.h"
#include "protocol/DecryptSample.h"
#include "protocol/Hello.h"
#include "protocol/InitCdm.h"
#include "protocol/InitDecrypter.h"
#include "protocol/InitVideoDecoder.h"
#include "protocol/License.h"
#include "tests/daemon/DaemonTestFixture.h"

using namespace daemontest;

namespace {

const Bytes kKid = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                    0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
const Bytes kKey = {0x3c, 0x1f, 0x55, 0x90, 0x0e, 0x7a, 0x61, 0xd2,
                    0x48, 0xb3, 0x09, 0xee, 0x25, 0x6c, 0x81, 0xf4};
// Widevine PSSH data naming kKid.
const Bytes kPsshData = {0x08, 0x01, 0x12, 0x10, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5,
                         0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// The daemon probes the CDM with a Decrypt after each license: a client's
// first sample is the CDM's second Decrypt.
const std::string kOnceMarker = "/var/run/clearkeycdm.fault-once";
const std::string kProfileDirectory = "/var/lib/widevine";
constexpr int kHungStatus = 70;
// A hung session call is ended after five times the timeout: room for that.
constexpr Milliseconds kExitWait{15000};

Bytes licenseBody() {
    const std::string json = widevine::clearkey::license({{kKid, kKey}});
    return Bytes(json.begin(), json.end());
}

// The names of the daemon's threads, from /proc.
std::vector<std::string> threadNames(pid_t pid) {
    std::vector<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = ::opendir(tasks.c_str());
    if (directory == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.') {
            const std::vector<std::string> comm = readLines(tasks + "/" + entry->d_name + "/comm");
            names.push_back(comm.empty() ? std::string() : comm[0]);
        }
    }
    ::closedir(directory);
    return names;
}

bool hasWatchdogThread(pid_t pid) {
    for (const std::string& name : threadNames(pid)) {
        if (name == "cdm-watchdog") {
            return true;
        }
    }
    return false;
}

// Files a CDM write cut short would leave beside its storage ("profile...~XXXXXX").
std::vector<std::string> storageTemporaries() {
    std::vector<std::string> found;
    DIR* directory = ::opendir(kProfileDirectory.c_str());
    if (directory == nullptr) {
        return found;
    }
    while (const dirent* entry = ::readdir(directory)) {
        if (std::string(entry->d_name).find('~') != std::string::npos) {
            found.emplace_back(entry->d_name);
        }
    }
    ::closedir(directory);
    return found;
}

// The milliseconds of the line "<prefix>N<suffix>" on standard error, if
// there is one. (Plain string work: GCC 12 warns inside <regex> when
// built with the sanitizers.)
std::optional<long> hungLineMs(DaemonProcess& daemon,
                               const std::string& prefix,
                               const std::string& suffix,
                               std::vector<std::string>& keep) {
    keep = daemon.lines(Stream::kErr);
    for (const std::string& line : keep) {
        if (line.size() <= prefix.size() + suffix.size() || line.rfind(prefix, 0) != 0 ||
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string digits =
            line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
        if (digits.find_first_not_of("0123456789") == std::string::npos) {
            return std::stol(digits);
        }
    }
    return std::nullopt;
}

DaemonProcess::Options withCdm(std::vector<std::string> environment,
                               std::vector<std::string> arguments) {
    DaemonProcess::Options options;
    environment.push_back("LD_LIBRARY_PATH=" WIDEVINED_DEVCDM_DIR);
    options.environment = std::move(environment);
    options.arguments = std::move(arguments);
    return options;
}

class WatchdogTest : public DaemonTest {
protected:
    template <typename Reply, typename Request>
    std::optional<Reply> call(uint16_t id, const Request& request) {
        if (!send(id, request)) {
            return std::nullopt;
        }
        const std::optional<Bytes> message = client_.receive(kExitWait);
        if (!message) {
            return std::nullopt;
        }
        wire::ByteReader reader(message->data(), message->size());
        Reply reply;
        if (wire::decodeReplyId(reader) != id || !reply.decode(reader)) {
            return std::nullopt;
        }
        return reply;
    }

    template <typename Request>
    bool send(uint16_t id, const Request& request) {
        return client_.send(*wire::encodeRequest(id, request));
    }

    // Hello, InitCdm and a decrypter for kKid; its license unless asked not to.
    void bringUp(bool withLicense = true) {
        ASSERT_TRUE(call<wire::HelloReply>(0x0b00, wire::HelloRequest{}));
        ASSERT_TRUE(call<wire::InitCdmReply>(0x0100, wire::InitCdmRequest{}));
        ASSERT_TRUE(
            call<wire::InitDecrypterReply>(0x0200, wire::InitDecrypterRequest{kKid, kPsshData}));
        if (withLicense) {
            const auto reply =
                call<wire::LicenseReply>(0x0300, wire::LicenseRequest{kKid, licenseBody()});
            ASSERT_TRUE(reply);
            ASSERT_TRUE(reply->ok);
        }
    }

    // `daemon` decrypts a sample, then leaves cleanly.
    void expectServesAndLeaves(DaemonProcess& daemon) {
        ASSERT_TRUE(startAndConnect(daemon, client_));
        bringUp();
        const auto reply = call<wire::DecryptSampleReply>(0x0800, sample());
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->result);
        client_.close();
        EXPECT_TRUE(exitedNormally(daemon.waitForExit()));
        EXPECT_TRUE(namesRemoved());
    }

    // A daemon started with `options` decrypts a sample, then leaves cleanly.
    void expectNextDaemonServes(const DaemonProcess::Options& options) {
        DaemonProcess daemon(options);
        expectServesAndLeaves(daemon);
    }

    wire::DecryptSampleRequest sample() const {
        wire::DecryptSampleRequest request;
        request.defaultKid = kKid;
        request.sample.size = 16;
        request.sample.iv = Bytes(8, 1);
        return request;
    }

    // A video decoder for kKid, then a clear frame for it.
    void decodeFrame() {
        wire::InitVideoDecoderRequest init;
        init.codec = wire::InitVideoDecoderRequest::kCodecH264;
        init.width = 64;
        init.height = 64;
        init.defaultKid = kKid;
        ASSERT_TRUE(call<wire::InitVideoDecoderReply>(0x0500, init));
        wire::DecodeVideoRequest frame;
        frame.frame.size = 16;
        ASSERT_TRUE(send(0x0600, frame));
    }

    Client client_;
};

TEST_F(WatchdogTest, HungCallEndsTheDaemonLoggedWithItsStatusAndNothingLeft) {
    // The media bound is the timeout, any other call's five times it.
    const struct {
        const char* fault;
        const char* timeout;
        const char* call;
        int boundMs;
    } cases[] = {
        {"hang:decode:1", "1", "DecryptAndDecodeFrame", 1000},
        {"hang:update:1", "0.2", "UpdateSession", 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        clearPrivateDirectories();
        DaemonProcess daemon(withCdm({std::string("CLEARKEY_CDM_FAULT=") + c.fault},
                                     {"--cdm-call-timeout", c.timeout}));
        ASSERT_TRUE(startAndConnect(daemon, client_));
        const bool atUpdate = std::string(c.call) == "UpdateSession";
        bringUp(!atUpdate);
        if (atUpdate) {
            ASSERT_TRUE(send(0x0300, wire::LicenseRequest{kKid, licenseBody()}));
        } else {
            decodeFrame();
        }

        const ExitStatus status = daemon.waitForExit(kExitWait);
        ASSERT_FALSE(status.killedByHarness);
        EXPECT_TRUE(status.exited);
        EXPECT_EQ(status.code, kHungStatus);
        std::vector<std::string> lines;
        const std::optional<long> ms =
            hungLineMs(daemon, std::string("CDM call ") + c.call + " did not return after ",
                       " ms: ending the daemon", lines);
        ASSERT_TRUE(ms) << ::testing::PrintToString(lines);
        EXPECT_GE(*ms, c.boundMs);
        EXPECT_TRUE(namesRemoved());
        EXPECT_TRUE(storageTemporaries().empty());
        EXPECT_FALSE(client_.receive(Milliseconds(0)));
        client_.close();
    }
}

TEST_F(WatchdogTest, CrashIsLoggedWithItsSignalAndTheNextDaemonServes) {
    const DaemonProcess::Options options =
        withCdm({"CLEARKEY_CDM_FAULT=crash:decrypt:2", "CLEARKEY_CDM_FAULT_ONCE=" + kOnceMarker},
                {"--cdm-call-timeout", "1"});
    {
        DaemonProcess daemon(options);
        ASSERT_TRUE(startAndConnect(daemon, client_));
        bringUp();
        ASSERT_TRUE(send(0x0800, sample()));
        const ExitStatus status = daemon.waitForExit();
        ASSERT_FALSE(status.killedByHarness);
        EXPECT_TRUE(status.signaled);
        EXPECT_EQ(status.signal, SIGSEGV);
        EXPECT_EQ(daemon.count(Stream::kErr,
                               "Received SIGSEGV during CDM call Decrypt: ending the daemon"),
                  1u)
            << ::testing::PrintToString(daemon.lines(Stream::kErr));
        EXPECT_TRUE(namesRemoved());
        EXPECT_TRUE(exists(kOnceMarker));
        client_.close();
    }
    // The fault fired once: the same set-up now serves.
    expectNextDaemonServes(options);
}

TEST_F(WatchdogTest, UnwatchedCrashLeavesNamesThatTheNextDaemonReplaces) {
    {
        DaemonProcess daemon(withCdm({"CLEARKEY_CDM_FAULT=crash:decrypt:2"}, {}));
        ASSERT_TRUE(startAndConnect(daemon, client_));
        bringUp();
        ASSERT_TRUE(send(0x0800, sample()));
        const ExitStatus status = daemon.waitForExit();
        ASSERT_FALSE(status.killedByHarness);
        // Dead of the fault (or, under AddressSanitizer, ended by its report).
        EXPECT_FALSE(exitedNormally(status));
        for (const std::string& line : daemon.lines(Stream::kErr)) {
            EXPECT_EQ(line.find("Received SIGSEGV"), std::string::npos) << line;
        }
        client_.close();
    }
    EXPECT_TRUE(exists(wire::kSocketPath));
    for (const Region& region : kRegions) {
        EXPECT_TRUE(exists(shmPath(region.name))) << region.name;
    }

    expectNextDaemonServes(withCdm({}, {"--cdm-call-timeout", "1"}));
}

TEST_F(WatchdogTest, CallsWithinTheirBoundsAreServed) {
    // An update slower than the media bound is still well within its own.
    const struct {
        const char* fault;
        bool atUpdate;
    } cases[] = {
        {"slow:update:1:1500", true},
        {"slow:decrypt:2:300", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        clearPrivateDirectories();
        DaemonProcess daemon(
            withCdm({std::string("CLEARKEY_CDM_FAULT=") + c.fault}, {"--cdm-call-timeout", "1"}));
        expectServesAndLeaves(daemon);
        EXPECT_TRUE(daemon.lines(Stream::kErr).empty())
            << ::testing::PrintToString(daemon.lines(Stream::kErr));
    }
}

TEST_F(WatchdogTest, OnlyTheOptionOrTheEnvironmentStartsTheWatch) {
    const std::string watching =
        "Watching CDM calls: 1000 ms for media calls, 5000 ms for the others";
    const struct {
        std::vector<std::string> environment;
        std::vector<std::string> arguments;
        bool watched;
    } cases[] = {
        {{}, {}, false},
        {{}, {"--cdm-call-timeout", "1"}, true},
        {{}, {"--cdm-call-timeout=1"}, true},
        {{"WIDEVINED_CDM_CALL_TIMEOUT=1"}, {}, true},
        {{"WIDEVINED_CDM_CALL_TIMEOUT=1"}, {"--cdm-call-timeout", "0"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.environment) + " " +
                     ::testing::PrintToString(c.arguments));
        clearPrivateDirectories();
        DaemonProcess daemon(withCdm(c.environment, c.arguments));
        ASSERT_TRUE(startAndConnect(daemon, client_));
        ASSERT_TRUE(call<wire::InitCdmReply>(0x0100, wire::InitCdmRequest{}));
        EXPECT_EQ(hasWatchdogThread(daemon.pid()), c.watched);
        EXPECT_EQ(daemon.count(Stream::kOut, watching), c.watched ? 1u : 0u);
        client_.close();
        EXPECT_TRUE(exitedNormally(daemon.waitForExit()));
    }
}

}  // namespace
