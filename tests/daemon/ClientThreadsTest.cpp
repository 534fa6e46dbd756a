// The client library from two threads at once, as a player's audio and
// video streaming threads use it, through the real daemon with the
// development CDM: every audio sample decrypts to its clear bytes and every
// picture equals the reference, whatever the interleaving.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LicenseFetcher.h"
#include "Picture.h"
#include "WidevineClient.h"
#include "client/src/ClearKey.h"
#include "tests/daemon/AesCtr.h"
#include "tests/daemon/ClipThroughClient.h"
#include "tests/daemon/DaemonTestFixture.h"
#include "tests/daemon/EncryptedClip.h"

namespace daemontest {
namespace {

// The content key pair: the clip is encrypted with kKey under kKid, and the clear-key license
// later hands the same pair to the CDM.
const Bytes kKid = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                    0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const Bytes kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

using ClientThreadsTest = DaemonTest;

TEST_F(ClientThreadsTest, AudioAndVideoFromTwoThreadsAtOnce) {
    videoclip::Clip clip;
    std::string problem;
    const videoclip::Outcome made =
        videoclip::makeEncryptedClip({160, 96, 48, "-preset veryfast"}, kKey, kKid, clip, problem);
    // Building the clip needs an outside tool; when that is missing the test is skipped rather
    // than failed.
    if (made == videoclip::Outcome::kToolMissing) {
        GTEST_SKIP() << problem;
    }
    ASSERT_EQ(made, videoclip::Outcome::kMade) << problem;

    // The daemon finds the development CDM through LD_LIBRARY_PATH. Waiting for kWaiting means its
    // socket listens before connect is tried.
    DaemonProcess daemon({{}, {std::string("LD_LIBRARY_PATH=") + WIDEVINED_DEVCDM_DIR}, {}, {}});
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine(Stream::kOut, kWaiting));
    widevine::Result<widevine::WidevineClient> connected = widevine::WidevineClient::connect();
    ASSERT_TRUE(connected.ok()) << connected.message();
    widevine::WidevineClient& client = connected.value();
    // Each step needs the one before it: the decrypter needs the CDM, the license needs kKid's
    // decrypter, and the video decoder decrypts with kKid's key.
    ASSERT_TRUE(client.hello().ok());
    ASSERT_TRUE(client.initCdm().ok());
    widevine::Result<Bytes> challenge =
        client.initDecrypter(kKid, widevine::widevinePsshData(kKid));
    ASSERT_TRUE(challenge.ok()) << challenge.message();
    const std::string license = widevine::clearkey::license({{kKid, kKey}});
    ASSERT_TRUE(client.license(kKid, Bytes(license.begin(), license.end())).ok());
    ASSERT_TRUE(client
                    .initVideoDecoder(widevine::WidevineClient::kCodecH264,
                                      static_cast<uint16_t>(clip.width),
                                      static_cast<uint16_t>(clip.height), clip.parameterSets, kKid)
                    .ok());

    // Audio: whole-sample encrypted packets of varying size, one at a time
    // and in batches, while the video thread decodes.
    std::atomic<int> audioFailures{0};
    // This thread shares `client` with the video loop below, which is the point of the test.
    // Failures are counted in an atomic and only checked after join.
    std::thread audio([&] {
        for (int i = 0; i < 120; ++i) {
            Bytes iv(16, 0);
            iv[0] = static_cast<uint8_t>(i);
            // Sizes grow by 7: i = 0 gives 100 bytes, i = 119 gives 933, so packet ends fall at
            // different points within AES blocks.
            Bytes clear(100 + i * 7);
            for (size_t b = 0; b < clear.size(); ++b) {
                clear[b] = static_cast<uint8_t>(b * 31 + i);
            }
            Bytes data = aesCtr(kKey, iv, clear);
            // Even i go one at a time through decryptSample. Odd i go as a batch of three through
            // decryptRawData, and each packet's data must come back as the clear bytes.
            if (i % 2 == 0) {
                const widevine::Result<> done = client.decryptSample(kKid, data, i, iv, {});
                audioFailures += !done.ok() || data != clear;
                continue;
            }
            // All three packets carry the same ciphertext and IV, so each decrypts to the same
            // `clear`.
            std::vector<widevine::RawPacket> batch(3, widevine::RawPacket{data, 0, iv, {}});
            const widevine::Result<std::vector<widevine::PacketResult>> done =
                client.decryptRawData(kKid, batch);
            audioFailures += !done.ok() || done.value().size() != 3;
            for (const widevine::RawPacket& packet : batch) {
                audioFailures += packet.data != clear;
            }
        }
    });

    std::vector<videoclip::Picture> pictures;
    // Returns false only when the reply failed or a reported picture does not fit the output
    // region. A reply with no frame yet still counts as success.
    auto take = [&](const widevine::Result<std::optional<widevine::FrameReport>>& reply) {
        if (!reply.ok() || !reply.value()) {
            return reply.ok();
        }
        std::string why;
        const std::optional<videoclip::Picture> picture =
            reportedPicture(client, *reply.value(), why);
        if (!picture) {
            ADD_FAILURE() << why;
            return false;
        }
        pictures.push_back(*picture);
        return true;
    };
    for (const videoclip::Packet& packet : clip.packets) {
        ASSERT_TRUE(take(decodePacket(client, packet)));
    }
    // Drains until drainVideo reports no frame. The limit of packets.size() + 1 rounds keeps the
    // loop finite if frames keep coming.
    for (size_t round = 0; round <= clip.packets.size(); ++round) {
        widevine::Result<std::optional<widevine::FrameReport>> drained = client.drainVideo();
        ASSERT_TRUE(take(drained));
        if (!drained.value()) {
            break;
        }
    }
    // Joined before reading audioFailures, so every count the audio thread made is included.
    audio.join();

    EXPECT_EQ(audioFailures.load(), 0);
    // Pictures are compared by position, so the decoder must hand them out in the clip's own
    // output order.
    ASSERT_EQ(pictures.size(), clip.pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].md5, clip.pictures[i].md5) << i;
        EXPECT_EQ(pictures[i].pts90k, clip.pictures[i].pts90k) << i;
    }
}

}  // namespace
}  // namespace daemontest
