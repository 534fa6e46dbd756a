// What a client that said Hello is told beyond the original replies, through
// the daemon's main loop with the fake CDM behind it: whether License and
// InitVideoDecoder took, and why a sample or frame failed. A client that
// never said Hello gets none of it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/DecodeVideo.h"
#include "protocol/DecryptRawData.h"
#include "protocol/DecryptSample.h"
#include "protocol/DrainVideo.h"
#include "protocol/Hello.h"
#include "protocol/InitCdm.h"
#include "protocol/InitDecrypter.h"
#include "protocol/InitVideoDecoder.h"
#include "protocol/License.h"
#include "tests/unit/InProcessDaemonTest.h"

namespace {

const Bytes kKid = {0x11, 0x22};
const Bytes kUnknownKid = {0x33};
constexpr uint8_t kH264 = 2;

// Fixture over the in-process daemon; each call<Reply>(id, request) sends a request and waits for
// its reply, while post() only sends, for requests that get no answer.
class DaemonAnswersTest : public InProcessDaemonTest {
protected:
    // After this Hello the daemon adds the answers tested here; the tests that skip it show what a
    // client without Hello gets.
    void hello() { ASSERT_TRUE(call<wire::HelloReply>(1, wire::HelloRequest{})); }

    // Every later request that names kKid relies on this decrypter; kUnknownKid is never given
    // one.
    void bringUp() {
        ASSERT_TRUE(call<wire::InitCdmReply>(2, wire::InitCdmRequest{}));
        ASSERT_TRUE(call<wire::InitDecrypterReply>(3, wire::InitDecrypterRequest{kKid, {1}}));
    }

    static wire::InitVideoDecoderRequest videoConfig(const Bytes& kid) {
        // A 64 by 48 H264 config whose last field is the key id; passing kUnknownKid is how the
        // tests get an InitVideoDecoder refused before the CDM sees it.
        return wire::InitVideoDecoderRequest{kH264, 64, 48, {}, kid};
    }

    // `size` clear bytes; the regions hold zeros, four-byte NAL lengths of 0.
    static wire::SampleFields sample(uint32_t size) {
        wire::SampleFields fields;
        fields.size = size;
        fields.iv = Bytes(16);
        fields.subsampleCount = 1;
        // The one subsample pair puts all `size` bytes in its first count and none in its second.
        fields.subsamples = {{size, 0}};
        return fields;
    }
};

TEST_F(DaemonAnswersTest, LicenseIsAnsweredWithWhetherTheCdmTookIt) {
    struct Case {
        const char* name;
        int settle;  // how the fake settles UpdateSession's promise
        const Bytes& kid;
        bool ok;
    };
    const Case cases[] = {
        {"resolved in the call", kFakeCdmReplyInCall, kKid, true},
        {"resolved later from a CDM thread", kFakeCdmReplyFromThread, kKid, true},
        {"rejected", kFakeCdmReplyRejected, kKid, false},
        {"no decrypter has the key id", kFakeCdmReplyInCall, kUnknownKid, false},
    };
    hello();
    bringUp();
    // Each case takes the next request id, so a reply left over from one case cannot pass for the
    // next.
    uint16_t id = 0x0300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the License, since it sets how the fake settles the UpdateSession that
        // this License starts.
        cdm_->settleUpdate(c.settle);
        const std::optional<wire::LicenseReply> reply =
            call<wire::LicenseReply>(id++, wire::LicenseRequest{c.kid, {'l'}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->ok, c.ok);
    }
}

TEST_F(DaemonAnswersTest, InitVideoDecoderIsAnsweredWithWhetherTheCdmTookIt) {
    hello();
    bringUp();
    const std::optional<wire::InitVideoDecoderReply> taken =
        call<wire::InitVideoDecoderReply>(4, videoConfig(kKid));
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->ok);

    const std::optional<wire::InitVideoDecoderReply> unknown =
        call<wire::InitVideoDecoderReply>(5, videoConfig(kUnknownKid));
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->ok);

    // With kKid known to a decrypter, the refusal here can only come from the scripted
    // initialization error.
    cdm_->scriptDecrypt(cdm::kInitializationError, true, 0, true);
    const std::optional<wire::InitVideoDecoderReply> refused =
        call<wire::InitVideoDecoderReply>(6, videoConfig(kKid));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
}

TEST_F(DaemonAnswersTest, WithoutHelloLicenseAndInitVideoDecoderStayUnanswered) {
    // No Hello, so none of the four posted requests below may produce a reply.
    bringUp();
    post(wire::LicenseRequest{kKid, {'l'}}, 4);
    post(wire::LicenseRequest{kUnknownKid, {'l'}}, 5);
    post(videoConfig(kKid), 6);
    post(videoConfig(kUnknownKid), 7);
    // The next reply is the sync's own.
    sync();
}

TEST_F(DaemonAnswersTest, AFailedSampleOrFrameSaysWhyAfterHello) {
    struct Case {
        const char* name;
        cdm::Status status;  // what the fake's Decrypt and decode calls return
        wire::CdmStatus why;
    };
    const Case cases[] = {
        {"no key", cdm::kNoKey, wire::CdmStatus::kNoKey},
        {"decrypt error", cdm::kDecryptError, wire::CdmStatus::kDecryptError},
        {"no picture yet", cdm::kNeedMoreData, wire::CdmStatus::kNeedMoreData},
        {"a status the CDM does not define", static_cast<cdm::Status>(0x107),
         wire::CdmStatus::kDecryptError},
    };
    hello();
    bringUp();
    ASSERT_TRUE(call<wire::InitVideoDecoderReply>(4, videoConfig(kKid)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cdm_->scriptDecrypt(c.status, true, 0, true);

        const auto one =
            call<wire::DecryptSampleReply>(8, wire::DecryptSampleRequest{kKid, sample(16), {}});
        ASSERT_TRUE(one);
        EXPECT_FALSE(one->result);
        EXPECT_EQ(one->why, c.why);

        // The batch has two samples but must yield one result, and its why carries the same status
        // as the single sample's.
        wire::DecryptRawDataRequest batch{kKid, {sample(16), sample(16)}, {}};
        const auto many = call<wire::DecryptRawDataReply>(10, batch);
        ASSERT_TRUE(many);
        ASSERT_EQ(many->results.size(), 1u);
        EXPECT_EQ(many->why, c.why);

        // Request ids repeat in every case; each call waits for its reply before the next is sent.
        const auto frame =
            call<wire::DecodeVideoReply>(6, wire::DecodeVideoRequest{sample(16), {}});
        ASSERT_TRUE(frame);
        EXPECT_FALSE(frame->frame);
        EXPECT_EQ(frame->why, c.why);
    }
}

TEST_F(DaemonAnswersTest, FailuresBeforeTheCdmSayWhyToo) {
    hello();
    bringUp();
    // No InitVideoDecoder has run yet, so the daemon refuses the drain with an initialization
    // error.
    const auto noDecoder = call<wire::DrainVideoReply>(7, wire::DrainVideoRequest{});
    ASSERT_TRUE(noDecoder);
    EXPECT_EQ(noDecoder->why, wire::CdmStatus::kInitializationError);

    ASSERT_TRUE(call<wire::InitVideoDecoderReply>(4, videoConfig(kKid)));
    // The fake's drain gives a picture whenever it succeeds.
    cdm_->scriptDecrypt(cdm::kNeedMoreData, true, 0, true);
    const auto drained = call<wire::DrainVideoReply>(7, wire::DrainVideoRequest{});
    ASSERT_TRUE(drained);
    EXPECT_EQ(drained->why, wire::CdmStatus::kNeedMoreData);

    cdm_->scriptDecrypt(cdm::kSuccess, true, 0, true);
    wire::SampleFields outside = sample(16);
    // One byte past wire::kAudioBufferSize makes the daemon refuse the sample with a decrypt
    // error, although the fake is scripted to succeed.
    outside.size = static_cast<uint32_t>(wire::kAudioBufferSize) + 1;
    outside.subsamples = {{outside.size, 0}};
    const auto refused =
        call<wire::DecryptSampleReply>(8, wire::DecryptSampleRequest{kKid, outside, {}});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->result);
    EXPECT_EQ(refused->why, wire::CdmStatus::kDecryptError);
}

TEST_F(DaemonAnswersTest, WithoutHelloFailuresCarryNoWhy) {
    bringUp();
    // Posted rather than called: without Hello this request gets no reply to wait for.
    post(videoConfig(kKid), 4);
    cdm_->scriptDecrypt(cdm::kNoKey, true, 0, true);
    const auto one =
        call<wire::DecryptSampleReply>(8, wire::DecryptSampleRequest{kKid, sample(16), {}});
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->result);
    // Without Hello the why field is left empty, even though the failure itself is still reported.
    EXPECT_FALSE(one->why);
    const auto frame = call<wire::DecodeVideoReply>(6, wire::DecodeVideoRequest{sample(16), {}});
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->why);
    const auto drained = call<wire::DrainVideoReply>(7, wire::DrainVideoRequest{});
    ASSERT_TRUE(drained);
    EXPECT_FALSE(drained->why);
}

}  // namespace
