// NextMessage and KeyStatus through the daemon's main loop, with the fake
// CDM behind it: the session messages after a decrypter's first challenge
// are queued, oldest first and bounded, for a client that said Hello only;
// KeyStatus reports the keys, their system codes and the expiry.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/CheckKeys.h"
#include "protocol/Hello.h"
#include "protocol/InitCdm.h"
#include "protocol/InitDecrypter.h"
#include "protocol/KeyStatus.h"
#include "protocol/License.h"
#include "protocol/NextMessage.h"
#include "tests/support/CapturedOutput.h"
#include "tests/unit/InProcessDaemonTest.h"

namespace {

const Bytes kKid = {0x11, 0x22};
const Bytes kOtherKid = {0x33};

class DaemonMessagesTest : public InProcessDaemonTest {
protected:
    void SetUpWithCdm() override {
        InProcessDaemonTest::SetUpWithCdm();
        const cdm::KeyInformation key{kKid.data(), static_cast<uint32_t>(kKid.size()), cdm::kUsable,
                                      77};
        cdm_->reportKeysOnUpdate(&key, 1);
        // 2026-12-13 12:00:00.250 UTC, in seconds.
        cdm_->renewOnUpdate(1796817600.25);
    }

    // InitCdm, then a decrypter for each key id with its first challenge.
    void bringUp(const std::vector<Bytes>& kids) {
        ASSERT_TRUE(call<wire::InitCdmReply>(0x0100, wire::InitCdmRequest{}));
        uint16_t id = 0x0200;
        for (const Bytes& kid : kids) {
            ASSERT_TRUE(call<wire::InitDecrypterReply>(id++, wire::InitDecrypterRequest{kid, {1}}));
        }
    }

    void hello() {
        ASSERT_TRUE(call<wire::HelloReply>(1, wire::HelloRequest{}));
        saidHello_ = true;
    }

    // A License that the fake answers with the key, the expiry and a renewal;
    // answered after Hello.
    void license(const Bytes& kid) {
        if (saidHello_) {
            const std::optional<wire::LicenseReply> reply =
                call<wire::LicenseReply>(0x0300, wire::LicenseRequest{kid, {'l'}});
            ASSERT_TRUE(reply);
            EXPECT_TRUE(reply->ok);
            return;
        }
        post(wire::LicenseRequest{kid, {'l'}});
        sync();
    }

    std::optional<wire::QueuedMessage> next(uint16_t id = 0x0c00) {
        const std::optional<wire::NextMessageReply> reply =
            call<wire::NextMessageReply>(id, wire::NextMessageRequest{});
        EXPECT_TRUE(reply);
        return reply ? reply->message : std::nullopt;
    }

    bool saidHello_ = false;
};

TEST_F(DaemonMessagesTest, AnsweredBeforeInitCdmWithNothingQueued) {
    EXPECT_FALSE(next());
    const std::optional<wire::KeyStatusReply> status =
        call<wire::KeyStatusReply>(1, wire::KeyStatusRequest{kKid});
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->report);
}

TEST_F(DaemonMessagesTest, LaterMessagesAreQueuedOldestFirstAfterHello) {
    hello();
    bringUp({kKid, kOtherKid});
    // The first challenges are the InitDecrypter replies, never queued.
    EXPECT_FALSE(next());
    license(kOtherKid);
    license(kKid);
    const std::optional<wire::QueuedMessage> first = next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->defaultKid, kOtherKid);
    EXPECT_EQ(first->type, cdm::kLicenseRenewal);
    EXPECT_EQ(first->body, (Bytes{'r', 'e', 'n', 'e', 'w'}));
    const std::optional<wire::QueuedMessage> second = next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->defaultKid, kKid);
    EXPECT_FALSE(next());
}

TEST_F(DaemonMessagesTest, WithoutHelloNothingIsQueued) {
    bringUp({kKid});
    license(kKid);
    EXPECT_FALSE(next());
}

TEST_F(DaemonMessagesTest, AFullQueueDropsItsOldestWithALogLine) {
    hello();
    bringUp({kKid});
    const testing_support::Output printed = testing_support::capture([&] {
        for (int i = 0; i < 18; ++i) {
            license(kKid);
        }
    });
    EXPECT_NE(printed.err.find("Message queue of a decrypter is full: dropped its oldest message"),
              std::string::npos);
    int queued = 0;
    while (next()) {
        ++queued;
    }
    EXPECT_EQ(queued, 16);
}

TEST_F(DaemonMessagesTest, KeyStatusReportsKeysSystemCodesAndExpiry) {
    bringUp({kKid});
    license(kKid);
    const std::optional<wire::KeyStatusReply> status =
        call<wire::KeyStatusReply>(1, wire::KeyStatusRequest{kKid});
    ASSERT_TRUE(status && status->report);
    EXPECT_EQ(status->report->expiryMs, 1796817600250u);
    ASSERT_EQ(status->report->keys.size(), 1u);
    EXPECT_EQ(status->report->keys[0].keyId, kKid);
    EXPECT_EQ(status->report->keys[0].status, cdm::kUsable);
    EXPECT_EQ(status->report->keys[0].systemCode, 77u);

    const std::optional<wire::KeyStatusReply> unknown =
        call<wire::KeyStatusReply>(2, wire::KeyStatusRequest{kOtherKid});
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->report);
}

}  // namespace
