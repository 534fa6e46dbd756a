// The client library's recovery through the real daemon, under a supervisor
// that starts a fresh daemon on the next connection as the socket unit does
// (tests/support/supervisor.py), with the development CDM made to crash or
// hang mid-clip: every picture comes out once, bit-exact and in order, and
// audio decrypts right, after one failure or two; a CDM that fails at every
// start ends in a clear error; a client that did not opt in fails as before.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "LicenseFetcher.h"
#include "Picture.h"
#include "WidevineClient.h"
#include "tests/daemon/AesCtr.h"
#include "tests/daemon/ClipThroughClient.h"
#include "tests/daemon/DaemonTestFixture.h"
#include "tests/daemon/EncryptedClip.h"

namespace daemontest {
namespace {

const Bytes kKid = {0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98,
                    0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f, 0x10};
const Bytes kKey = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                    0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

// The clip, made once for all the tests; the reason when it could not be.
const videoclip::Clip* sharedClip(std::string& problem, bool& toolMissing) {
    static videoclip::Clip clip;
    static videoclip::Outcome outcome = videoclip::Outcome::kFailed;
    static std::string why;
    static bool made = false;
    if (!made) {
        made = true;
        // Groups of 15 with B-frames: a failure mid-group replays frames whose
        // pictures partly came out already.
        outcome =
            videoclip::makeEncryptedClip({160, 96, 48, "-preset veryfast"}, kKey, kKid, clip, why);
    }
    problem = why;
    toolMissing = outcome == videoclip::Outcome::kToolMissing;
    return outcome == videoclip::Outcome::kMade ? &clip : nullptr;
}

// A daemon test with the clip at hand.
class ClipTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        std::string problem;
        bool toolMissing = false;
        clip_ = sharedClip(problem, toolMissing);
        if (toolMissing) {
            GTEST_SKIP() << problem;
        }
        ASSERT_NE(clip_, nullptr) << problem;
    }

    const videoclip::Clip* clip_ = nullptr;
};

struct Case {
    const char* name;
    // CLEARKEY_CDM_FAULT of the first daemons, one each.
    std::vector<std::string> faults;
    // CLEARKEY_CDM_FAULT of every daemon.
    std::string everyStart;
    bool recover;
    // Audio from a thread of its own, as a player's streaming threads call.
    bool audioThread;
    // Recoveries the client reports, or the error its playback ends in.
    size_t recoveries;
    std::string error;
};

// Test names list the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class RecoveryTest : public ClipTest, public ::testing::WithParamInterface<Case> {};

// Plays the clip with an audio sample per frame; each picture's MD5.
struct Playback {
    std::vector<videoclip::Picture> pictures;
    std::atomic<int> audioWrong{0};
    std::optional<widevine::Failure> failure;
    std::optional<widevine::Failure> audioFailure;
};

// The audio sample that goes with frame `i`: false when the call failed.
bool decryptAudio(widevine::WidevineClient& client, size_t i, Playback& out) {
    Bytes sampleIv(16, static_cast<uint8_t>(i));
    Bytes clear(64 + i, static_cast<uint8_t>(i * 7));
    Bytes data = aesCtr(kKey, sampleIv, clear);
    const widevine::Result<> decrypted = client.decryptSample(kKid, data, i, sampleIv, {});
    if (!decrypted.ok()) {
        out.audioFailure = decrypted.failure();
        return false;
    }
    out.audioWrong += data != clear;
    return true;
}

void play(widevine::WidevineClient& client,
          const videoclip::Clip& clip,
          bool audioThread,
          Playback& out) {
    auto take = [&](widevine::Result<std::optional<widevine::FrameReport>> reply) {
        if (!reply.ok()) {
            out.failure = reply.failure();
            return false;
        }
        if (reply.value()) {
            std::string why;
            const std::optional<videoclip::Picture> picture =
                reportedPicture(client, *reply.value(), why);
            EXPECT_TRUE(picture) << why;
            if (picture) {
                out.pictures.push_back(*picture);
            }
        }
        return true;
    };
    std::thread audio;
    if (audioThread) {
        audio = std::thread([&] {
            for (size_t i = 0; i < clip.packets.size() && decryptAudio(client, i, out); ++i) {
            }
        });
    }
    bool going = true;
    for (size_t i = 0; going && i < clip.packets.size(); ++i) {
        going = take(decodePacket(client, clip.packets[i])) &&
                (audioThread || decryptAudio(client, i, out));
    }
    for (size_t round = 0; going && round <= clip.packets.size(); ++round) {
        widevine::Result<std::optional<widevine::FrameReport>> drained = client.drainVideo();
        const bool more = drained.ok() && drained.value();
        going = take(std::move(drained)) && more;
    }
    if (audio.joinable()) {
        audio.join();
    }
}

widevine::RecoveryOptions recoveryInto(std::vector<widevine::RecoveryReport>& reports) {
    widevine::RecoveryOptions recovery;
    const widevine::LicenseFetcher fetch = widevine::clearKeyLicenseFetcher({{kKid, kKey}});
    recovery.license = [fetch](const Bytes&, const Bytes& challenge) { return fetch(challenge); };
    recovery.recovered = [&reports](const widevine::RecoveryReport& report) {
        reports.push_back(report);
    };
    return recovery;
}

// Hello, the CDM, the key licensed, the decoder for the clip.
::testing::AssertionResult bringUp(widevine::WidevineClient& client, const videoclip::Clip& clip) {
    for (const widevine::Result<>& step :
         {client.hello().ok() ? widevine::Result<>(widevine::Unit{})
                              : widevine::Result<>(widevine::ClientError::kRefused, "Hello"),
          client.initCdm(),
          widevine::licenseKey(client, kKid, widevine::widevinePsshData(kKid),
                               widevine::clearKeyLicenseFetcher({{kKid, kKey}})),
          client.initVideoDecoder(widevine::WidevineClient::kCodecH264,
                                  static_cast<uint16_t>(clip.width),
                                  static_cast<uint16_t>(clip.height), clip.parameterSets, kKid)}) {
        if (!step.ok()) {
            return ::testing::AssertionFailure() << step.message();
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_P(RecoveryTest, PlaysOnThroughFailingDaemons) {
    const Case& c = GetParam();
    const videoclip::Clip* clip = clip_;

    DaemonProcess::Options options;
    options.wrapper = {"python3",
                       std::string(WIDEVINED_SOURCE_DIR) + "/tests/support/supervisor.py",
                       "--socket", wire::kSocketPath};
    for (const std::string& fault : c.faults) {
        options.wrapper.push_back("--fault=" + fault);
    }
    if (!c.everyStart.empty()) {
        options.wrapper.push_back("--every-start=" + c.everyStart);
    }
    options.wrapper.push_back("--");
    options.environment = {std::string("LD_LIBRARY_PATH=") + WIDEVINED_DEVCDM_DIR};
    // A hung call ends its daemon after a second.
    options.arguments = {"--cdm-call-timeout", "1"};
    DaemonProcess supervisor(options);
    ASSERT_TRUE(supervisor.start());
    ASSERT_TRUE(supervisor.waitForLine(Stream::kOut, "supervisor: listening"));

    widevine::Result<widevine::WidevineClient> connected = widevine::WidevineClient::connect();
    ASSERT_TRUE(connected.ok()) << connected.message();
    widevine::WidevineClient& client = connected.value();
    std::vector<widevine::RecoveryReport> reports;
    if (c.recover) {
        client.setRecovery(recoveryInto(reports));
    }
    ASSERT_TRUE(bringUp(client, *clip));

    Playback played;
    play(client, *clip, c.audioThread, played);
    if (!c.error.empty()) {
        const std::optional<widevine::Failure>& failure =
            played.failure ? played.failure : played.audioFailure;
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->error, widevine::ClientError::kDisconnected);
        EXPECT_NE(failure->message.find(c.error), std::string::npos) << failure->message;
        return;
    }
    ASSERT_FALSE(played.failure) << played.failure->message;
    ASSERT_FALSE(played.audioFailure) << played.audioFailure->message;
    EXPECT_EQ(played.audioWrong, 0);
    ASSERT_EQ(played.pictures.size(), clip->pictures.size());
    for (size_t i = 0; i < played.pictures.size(); ++i) {
        EXPECT_EQ(played.pictures[i].md5, clip->pictures[i].md5) << i;
        EXPECT_EQ(played.pictures[i].pts90k, clip->pictures[i].pts90k) << i;
    }
    ASSERT_EQ(reports.size(), c.recoveries);
    for (const widevine::RecoveryReport& report : reports) {
        EXPECT_EQ(report.attempts, 1u);
        EXPECT_TRUE(report.replayComplete);
        EXPECT_EQ(report.lostPictures, 0u);
        EXPECT_GT(report.replayedFrames, 0u) << "each failure is mid-group";
        EXPECT_FALSE(report.cause.empty());
    }
    // The last daemon knows the key as the first did: licensed afresh, usable.
    const widevine::Result<std::optional<widevine::KeyStatusReport>> keys = client.keyStatus(kKid);
    ASSERT_TRUE(keys.ok()) << keys.message();
    ASSERT_TRUE(keys.value());
    ASSERT_EQ(keys.value()->keys.size(), 1u);
    EXPECT_EQ(keys.value()->keys[0].kid, kKid);
    EXPECT_EQ(keys.value()->keys[0].status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults,
    RecoveryTest,
    ::testing::Values(
        Case{"CrashOnce", {"crash:decode:20"}, "", true, false, 1, ""},
        // The second daemon crashes too, in the middle of the next group.
        Case{"CrashTwice", {"crash:decode:20", "crash:decode:25"}, "", true, false, 2, ""},
        Case{"HangOnce", {"hang:decode:20"}, "", true, false, 1, ""},
        Case{"CrashOnceAudio", {"crash:decrypt:12"}, "", true, false, 1, ""},
        // Whichever thread finds the daemon gone recovers; the other waits.
        Case{"CrashOnceTwoThreads", {"crash:decode:20"}, "", true, true, 1, ""},
        Case{"CrashAtEveryStart", {}, "crash:decode:1", true, false, 0, "gave up on the daemon"},
        Case{"NotOptedIn",
             {"crash:decode:20"},
             "",
             false,
             false,
             0,
             "the daemon closed the connection"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Without socket activation nothing listens until whatever restarts the
// daemon has done so: the client tries again for a while, then gives up.
using RecoveryWithoutActivationTest = ClipTest;

TEST_F(RecoveryWithoutActivationTest, WaitsForARestartedDaemonThenGivesUp) {
    const videoclip::Clip* clip = clip_;
    for (const bool restarted : {true, false}) {
        SCOPED_TRACE(restarted ? "restarted" : "not restarted");
        clearPrivateDirectories();
        const std::string cdm = std::string("LD_LIBRARY_PATH=") + WIDEVINED_DEVCDM_DIR;
        DaemonProcess first({{}, {cdm, "CLEARKEY_CDM_FAULT=crash:decode:20"}, {}, {}});
        DaemonProcess second({{}, {cdm}, {}, {}});
        ASSERT_TRUE(first.start());
        ASSERT_TRUE(first.waitForLine(Stream::kOut, kWaiting));
        // Like a service manager that restarts the service a moment later.
        std::thread restarter([&] {
            first.waitForExit();
            if (restarted) {
                std::this_thread::sleep_for(Milliseconds(300));
                second.start();
            }
        });
        widevine::Result<widevine::WidevineClient> connected = widevine::WidevineClient::connect();
        ASSERT_TRUE(connected.ok()) << connected.message();
        widevine::WidevineClient& client = connected.value();
        std::vector<widevine::RecoveryReport> reports;
        widevine::RecoveryOptions recovery = recoveryInto(reports);
        recovery.reconnectWindow = Milliseconds(restarted ? 5000 : 500);
        client.setRecovery(recovery);
        ASSERT_TRUE(bringUp(client, *clip));
        Playback played;
        play(client, *clip, false, played);
        restarter.join();
        if (restarted) {
            ASSERT_FALSE(played.failure) << played.failure->message;
            EXPECT_EQ(played.pictures.size(), clip->pictures.size());
            EXPECT_EQ(reports.size(), 1u);
            continue;
        }
        ASSERT_TRUE(played.failure);
        EXPECT_EQ(played.failure->error, widevine::ClientError::kDisconnected);
        EXPECT_NE(played.failure->message.find("no new daemon answered"), std::string::npos)
            << played.failure->message;
        // The connection is closed for good: no call waits on it again.
        EXPECT_EQ(client.drainVideo().error(), widevine::ClientError::kNotConnected);
    }
}

}  // namespace
}  // namespace daemontest
