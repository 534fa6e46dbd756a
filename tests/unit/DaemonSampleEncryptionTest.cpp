// What a client of revision 2 can say of each sample (its scheme, pattern and
// key id) and how it reaches the CDM, through the daemon's main loop with the
// fake CDM behind it; and that nobody else is heard saying it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/DecodeVideo.h"
#include "protocol/DecryptRawData.h"
#include "protocol/DecryptSample.h"
#include "protocol/Hello.h"
#include "protocol/InitCdm.h"
#include "protocol/InitDecrypter.h"
#include "protocol/InitVideoDecoder.h"
#include "tests/unit/InProcessDaemonTest.h"

namespace {

const Bytes kKid = {0x11, 0x22};
const Bytes kOtherKid = {0x44, 0x55, 0x66};
constexpr uint8_t kH264 = 2;

using Scheme = wire::SampleEncryption::Scheme;

const wire::SampleEncryption kCbcs{Scheme::kCbcs, 1, 9, kOtherKid};
const wire::SampleEncryption kClear{Scheme::kClear, 0, 0, {}};

class DaemonSampleEncryptionTest : public InProcessDaemonTest {
protected:
    // Hello at `revision` (none at 0), then a CDM of `version`, a decrypter
    // and a video decoder.
    void bringUp(uint16_t revision, int version = 10) {
        if (revision > 0) {
            wire::HelloRequest hello;
            hello.revision = revision;
            const auto reply = call<wire::HelloReply>(1, hello);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->revision, std::min(revision, wire::kProtocolRevision));
        }
        cdm_->acceptVersions(1u << version);
        ASSERT_TRUE(call<wire::InitCdmReply>(2, wire::InitCdmRequest{}));
        ASSERT_TRUE(call<wire::InitDecrypterReply>(3, wire::InitDecrypterRequest{kKid, {1}}));
        const wire::InitVideoDecoderRequest video{kH264, 64, 48, {}, kKid};
        // Answered only after Hello.
        if (revision > 0) {
            ASSERT_TRUE(call<wire::InitVideoDecoderReply>(4, video));
        } else {
            post(video, 4);
            sync();
        }
    }

    // `size` clear bytes in one subsample, under a 16-byte IV of 0xAB.
    static wire::SampleFields sample(uint32_t size) {
        wire::SampleFields fields;
        fields.size = size;
        fields.iv = Bytes(16, 0xAB);
        fields.subsampleCount = 1;
        fields.subsamples = {{size, 0}};
        return fields;
    }

    static wire::SampleEncryptions one(const wire::SampleEncryption& encryption) {
        return wire::SampleEncryptions{{encryption}, false};
    }

    // The three requests that carry samples, each with `encryption` on its
    // (last) sample; the fake CDM's calls for them in order.
    void sendAll(const wire::SampleEncryption& encryption) {
        call<wire::DecryptSampleReply>(
            8, wire::DecryptSampleRequest{kKid, sample(16), one(encryption)});
        call<wire::DecryptRawDataReply>(
            10,
            wire::DecryptRawDataRequest{
                kKid, {sample(16), sample(16)}, {{wire::SampleEncryption{}, encryption}, false}});
        call<wire::DecodeVideoReply>(6, wire::DecodeVideoRequest{sample(16), one(encryption)});
    }

    void expectListIgnored(uint16_t revision);
};

// What the CDM is told of the last sample of each request.
void expectTold(const FakeCdmCall& call, const wire::SampleEncryption& encryption) {
    EXPECT_EQ(call.encryption_scheme, static_cast<uint32_t>(encryption.scheme));
    EXPECT_EQ(call.pattern.crypt_byte_block, encryption.cryptBlocks);
    EXPECT_EQ(call.pattern.skip_byte_block, encryption.skipBlocks);
    if (encryption.scheme == Scheme::kClear) {
        // Nothing to look a key up by, nothing to decrypt with.
        EXPECT_EQ(call.key_id_size, 0u);
        EXPECT_EQ(call.iv_size, 0u);
        return;
    }
    EXPECT_EQ(fakeCdmBytes(call.key_id, call.key_id_size),
              encryption.keyId.empty() ? kKid : encryption.keyId);
    EXPECT_EQ(fakeCdmBytes(call.iv, call.iv_size), Bytes(16, 0xAB));
}

TEST_F(DaemonSampleEncryptionTest, EachSampleReachesTheCdmAsItsClientDescribedIt) {
    bringUp(wire::kProtocolRevision);
    cdm_->scriptDecrypt(cdm::kSuccess, true, 0, true);
    for (const wire::SampleEncryption& encryption :
         {wire::SampleEncryption{}, kCbcs, kClear,
          wire::SampleEncryption{Scheme::kCenc, 0, 0, kOtherKid},
          wire::SampleEncryption{Scheme::kCbcs, 0, 0, {}}}) {
        SCOPED_TRACE(static_cast<int>(encryption.scheme));
        cdm_->reset();
        cdm_->scriptDecrypt(cdm::kSuccess, true, 0, true);
        sendAll(encryption);
        const auto decrypts = fakeCdmCalls(*cdm_, "Decrypt");
        ASSERT_EQ(decrypts.size(), 3u);
        expectTold(*decrypts[0], encryption);
        // The batch's first packet named nothing: 'cenc' under the default key id.
        expectTold(*decrypts[1], wire::SampleEncryption{});
        expectTold(*decrypts[2], encryption);
        const auto frames = fakeCdmCalls(*cdm_, "DecryptAndDecodeFrame");
        ASSERT_EQ(frames.size(), 1u);
        expectTold(*frames[0], encryption);
    }
}

// Versions 8 and 9 would decrypt a 'cbcs' sample as 'cenc': it never reaches
// them, and the client is told why.
TEST_F(DaemonSampleEncryptionTest, CbcsIsRefusedWhereTheCdmCannotBeToldTheScheme) {
    bringUp(wire::kProtocolRevision, 9);
    cdm_->scriptDecrypt(cdm::kSuccess, true, 0, true);
    testing::internal::CaptureStderr();
    const auto sampleReply =
        call<wire::DecryptSampleReply>(8, wire::DecryptSampleRequest{kKid, sample(16), one(kCbcs)});
    const auto frameReply =
        call<wire::DecodeVideoReply>(6, wire::DecodeVideoRequest{sample(16), one(kCbcs)});
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(sampleReply);
    EXPECT_FALSE(sampleReply->result);
    EXPECT_EQ(sampleReply->why, wire::CdmStatus::kSchemeRefused);
    ASSERT_TRUE(frameReply);
    EXPECT_FALSE(frameReply->frame);
    EXPECT_EQ(frameReply->why, wire::CdmStatus::kSchemeRefused);
    EXPECT_NE(log.find("Sample refused: the CDM's interface 9 cannot take 'cbcs'"),
              std::string::npos)
        << log;
    EXPECT_TRUE(fakeCdmCalls(*cdm_, "Decrypt").empty());
    EXPECT_TRUE(fakeCdmCalls(*cdm_, "DecryptAndDecodeFrame").empty());

    // A clear frame needs no scheme field.
    const auto clearReply =
        call<wire::DecodeVideoReply>(7, wire::DecodeVideoRequest{sample(16), one(kClear)});
    ASSERT_TRUE(clearReply);
    EXPECT_TRUE(clearReply->frame);
}

// Whoever did not agree on revision 2 sends the original requests: anything
// after their fields is not read, as before.
void DaemonSampleEncryptionTest::expectListIgnored(uint16_t revision) {
    bringUp(revision);
    cdm_->scriptDecrypt(cdm::kSuccess, true, 0, true);
    sendAll(kCbcs);
    const auto decrypts = fakeCdmCalls(*cdm_, "Decrypt");
    ASSERT_EQ(decrypts.size(), 3u);
    for (const FakeCdmCall* decrypt : decrypts) {
        expectTold(*decrypt, wire::SampleEncryption{});
    }
    // The last one: without Hello, bringing up drained the decoder too.
    const auto frames = fakeCdmCalls(*cdm_, "DecryptAndDecodeFrame");
    ASSERT_FALSE(frames.empty());
    expectTold(*frames.back(), wire::SampleEncryption{});
}

TEST_F(DaemonSampleEncryptionTest, WithoutHelloTheListIsNotRead) {
    expectListIgnored(0);
}

TEST_F(DaemonSampleEncryptionTest, ARevision1ClientIsNotRead) {
    expectListIgnored(1);
}

TEST_F(DaemonSampleEncryptionTest, AListThatDoesNotMatchItsSamplesIsRefused) {
    bringUp(wire::kProtocolRevision);
    cdm_->scriptDecrypt(cdm::kSuccess, true, 0, true);
    const struct {
        const char* name;
        wire::SampleEncryptions encryptions;
    } cases[] = {
        {"one entry for two packets", one(kCbcs)},
        {"three entries for two packets", {{kCbcs, kCbcs, kCbcs}, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = call<wire::DecryptRawDataReply>(
            10, wire::DecryptRawDataRequest{kKid, {sample(16), sample(16)}, c.encryptions});
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->results.size(), 1u);
        EXPECT_FALSE(reply->results[0]);
        EXPECT_EQ(reply->why, wire::CdmStatus::kDecryptError);
    }
    // Cut inside its key id, and a scheme that does not exist.
    for (const Bytes& list : {Bytes{1, 2, 1, 9, 0, 3, 0x44}, Bytes{1, 7, 0, 0, 0, 0}}) {
        Bytes message = *wire::encodeRequest(11, wire::DecodeVideoRequest{sample(16), {}});
        message.insert(message.end(), list.begin(), list.end());
        ASSERT_GE(::send(socket_.get(), message.data(), message.size(), 0), 0);
        Bytes buffer(64);
        ASSERT_EQ(::recv(socket_.get(), buffer.data(), buffer.size(), 0), 4);
        // Request id 11, status 0, why: a decrypt error.
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), (Bytes{0, 11, 0, 4}));
    }
    EXPECT_TRUE(fakeCdmCalls(*cdm_, "DecryptAndDecodeFrame").empty());
    EXPECT_TRUE(fakeCdmCalls(*cdm_, "Decrypt").empty());
}

}  // namespace

namespace {

// A decoder without a key id: what a player configures before any license to
// learn whether the CDM decodes the codec; its frames name their keys.
TEST_F(DaemonSampleEncryptionTest, ARevision2DecoderNeedsNoDecrypter) {
    bringUp(wire::kProtocolRevision);
    const wire::InitVideoDecoderRequest unbound{kH264, 64, 48, {}, {}};
    const auto taken = call<wire::InitVideoDecoderReply>(5, unbound);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->ok);
    cdm_->reset();
    cdm_->scriptDecrypt(cdm::kSuccess, true, 0, true);
    call<wire::DecodeVideoReply>(6, wire::DecodeVideoRequest{sample(16), one(kCbcs)});
    call<wire::DecodeVideoReply>(7, wire::DecodeVideoRequest{sample(16), one(kClear)});
    const auto frames = fakeCdmCalls(*cdm_, "DecryptAndDecodeFrame");
    ASSERT_EQ(frames.size(), 2u);
    expectTold(*frames[0], kCbcs);
    expectTold(*frames[1], kClear);
}

TEST_F(DaemonSampleEncryptionTest, BeforeRevision2ADecoderNeedsItsDecrypter) {
    bringUp(1);
    const auto refused =
        call<wire::InitVideoDecoderReply>(5, wire::InitVideoDecoderRequest{kH264, 64, 48, {}, {}});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
}

}  // namespace
