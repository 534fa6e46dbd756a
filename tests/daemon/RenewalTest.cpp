// License renewal through the real daemon with the development CDM renewing
// every second (CLEARKEY_CDM_RENEWAL=1): for a client that said Hello the
// CDM's timers fire, its renewal message is queued for NextMessage, and a
// renewal handed in with License keeps the key usable; without one the key
// expires and the daemon goes on serving. A client that never says Hello
// sees no timer fire.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "cdm/ContentDecryptionModule.h"
#include "client/src/ClearKey.h"
#include "protocol/CheckKeys.h"
#include "protocol/DecryptSample.h"
#include "protocol/Hello.h"
#include "protocol/InitCdm.h"
#include "protocol/InitDecrypter.h"
#include "protocol/KeyStatus.h"
#include "protocol/License.h"
#include "protocol/NextMessage.h"
#include "tests/daemon/DaemonTestFixture.h"

using namespace daemontest;

namespace {

const std::string kTracePath = "/var/run/clearkeycdm.trace";

const Bytes kKid = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                    0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
const Bytes kKey = {0x3c, 0x1f, 0x55, 0x90, 0x0e, 0x7a, 0x61, 0xd2,
                    0x48, 0xb3, 0x09, 0xee, 0x25, 0x6c, 0x81, 0xf4};
// Widevine PSSH data naming kKid.
const Bytes kPsshData = {0x08, 0x01, 0x12, 0x10, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5,
                         0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

Bytes licenseBody() {
    const std::string json = widevine::clearkey::license({{kKid, kKey}});
    return Bytes(json.begin(), json.end());
}

class RenewalTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(startAndConnect(daemon_, client_));
    }

    template <typename Reply, typename Request>
    std::optional<Reply> call(uint16_t id, const Request& request) {
        if (!client_.send(*wire::encodeRequest(id, request))) {
            return std::nullopt;
        }
        const std::optional<Bytes> message = client_.receive();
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

    void hello() {
        ASSERT_TRUE(call<wire::HelloReply>(0x0b00, wire::HelloRequest{}));
        saidHello_ = true;
    }

    // InitCdm, a decrypter for kKid and its license.
    void licensed() {
        ASSERT_TRUE(call<wire::InitCdmReply>(0x0100, wire::InitCdmRequest{}));
        ASSERT_TRUE(
            call<wire::InitDecrypterReply>(0x0200, wire::InitDecrypterRequest{kKid, kPsshData}));
        license(0x0300);
        ASSERT_TRUE(usable());
    }

    // A license or a renewal's answer: the CDM says it took it, after Hello.
    void license(uint16_t id) {
        const wire::LicenseRequest request{kKid, licenseBody()};
        if (saidHello_) {
            const std::optional<wire::LicenseReply> reply = call<wire::LicenseReply>(id, request);
            ASSERT_TRUE(reply);
            EXPECT_TRUE(reply->ok);
        } else {
            ASSERT_TRUE(client_.send(*wire::encodeRequest(id, request)));
        }
    }

    bool usable() {
        const std::optional<wire::CheckKeysReply> reply =
            call<wire::CheckKeysReply>(0x0400, wire::CheckKeysRequest{{kKid}});
        return reply && reply->keys.size() == 1 && reply->keys[0].usable;
    }

    // Polls NextMessage, as a player does between samples, until a message comes.
    std::optional<wire::QueuedMessage> awaitMessage(Milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const std::optional<wire::NextMessageReply> reply =
                call<wire::NextMessageReply>(0x0c00, wire::NextMessageRequest{});
            if (!reply) {
                return std::nullopt;
            }
            if (reply->message) {
                return reply->message;
            }
            std::this_thread::sleep_for(Milliseconds(50));
        }
        return std::nullopt;
    }

    // The reply of a DecryptSample of 16 bytes.
    std::optional<wire::DecryptSampleReply> decrypt() {
        wire::DecryptSampleRequest request;
        request.defaultKid = kKid;
        request.sample.size = 16;
        request.sample.iv = Bytes(8, 1);
        return call<wire::DecryptSampleReply>(0x0800, request);
    }

    bool decrypts() {
        const std::optional<wire::DecryptSampleReply> reply = decrypt();
        return reply && reply->result.has_value();
    }

    // The delay of the first timer the CDM asked for, as its trace shows it.
    std::optional<int64_t> firstTimerDelayMs() {
        const std::string key = " delay_ms=";
        for (const std::string& line : readLines(kTracePath)) {
            const size_t at = line.find(key);
            if (line.find("host.SetTimer") != std::string::npos && at != std::string::npos) {
                return std::stoll(line.substr(at + key.size()));
            }
        }
        return std::nullopt;
    }

    size_t traced(const std::string& part) {
        size_t count = 0;
        for (const std::string& line : readLines(kTracePath)) {
            count += line.find(part) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    DaemonProcess daemon_{{{},
                           {std::string("LD_LIBRARY_PATH=") + WIDEVINED_DEVCDM_DIR,
                            "CLEARKEY_CDM_TRACE=" + kTracePath, "CLEARKEY_CDM_RENEWAL=1"},
                           {},
                           {}}};
    Client client_;
    bool saidHello_ = false;
};

TEST_F(RenewalTest, ARenewalHandedInKeepsTheKeyUsable) {
    hello();
    licensed();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::optional<wire::QueuedMessage> renewal = awaitMessage(Milliseconds(5000));
        ASSERT_TRUE(renewal);
        EXPECT_EQ(renewal->defaultKid, kKid);
        EXPECT_EQ(renewal->type, cdm::kLicenseRenewal);
        const std::string body(renewal->body.begin(), renewal->body.end());
        EXPECT_NE(body.find("\"type\":\"renewal\""), std::string::npos) << body;
        license(0x0301);
        EXPECT_TRUE(usable());
        EXPECT_TRUE(decrypts());
    }
    EXPECT_GT(traced("TimerExpired"), 0u);
}

TEST_F(RenewalTest, WithoutARenewalTheKeyExpiresAndTheDaemonServesOn) {
    hello();
    licensed();
    ASSERT_TRUE(awaitMessage(Milliseconds(5000)));
    // Not answered: the key expires two intervals after the license.
    std::optional<wire::KeyStatusReply> status;
    for (int i = 0; i < 100; ++i) {
        status = call<wire::KeyStatusReply>(0x0d00, wire::KeyStatusRequest{kKid});
        ASSERT_TRUE(status && status->report);
        if (!status->report->keys.empty() && status->report->keys[0].status == cdm::kExpired) {
            break;
        }
        std::this_thread::sleep_for(Milliseconds(50));
    }
    ASSERT_EQ(status->report->keys.size(), 1u);
    EXPECT_EQ(status->report->keys[0].status, cdm::kExpired);
    EXPECT_GT(status->report->expiryMs, 0u);
    EXPECT_FALSE(usable());
    const std::optional<wire::DecryptSampleReply> refused = decrypt();
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->result);
    EXPECT_EQ(refused->why, wire::CdmStatus::kNoKey);
    client_.close();
    EXPECT_TRUE(exitedNormally(daemon_.waitForExit()));
}

TEST_F(RenewalTest, WithoutHelloNoTimerFires) {
    licensed();
    // The CDM asked for its timer while it took the license. Once that timer
    // would be due, the answer to a request proves the daemon's loop has
    // looked at its timers since: the loop looks before it reads a request.
    const auto licensedBy = std::chrono::steady_clock::now();
    const std::optional<int64_t> delayMs = firstTimerDelayMs();
    ASSERT_TRUE(delayMs);
    std::this_thread::sleep_until(licensedBy + Milliseconds(*delayMs));
    EXPECT_TRUE(usable());
    EXPECT_EQ(traced("TimerExpired"), 0u);
    const std::optional<wire::NextMessageReply> next =
        call<wire::NextMessageReply>(0x0c00, wire::NextMessageRequest{});
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->message);
}

}  // namespace
