// WidevineVideoDecoder through the adapter client and the adapter to the fake
// CDM library (tests/fakecdm): what the CDM is handed for each frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decrypt/ContextSlot.h"
#include "decrypt/EncryptedSample.h"
#include "decrypt/WidevineContext.h"
#include "protocol/Bytes.h"
#include "tests/fakecdm/FakeCdmControl.h"
#include "tests/fakecdm/FakeCdmTest.h"
#include "tests/support/Hex.h"
#include "video/VideoDecoderSlot.h"
#include "video/WidevineVideoDecoder.h"

using testing_support::fromHex;
using testing_support::toHex;

namespace {

constexpr uint32_t kOutputCapacity = 5242880;
const Bytes kKeyId = fromHex("00112233 44556677 8899aabb ccddeeff");
const Bytes kExtraData = fromHex("00000001 6742 00000001 68ce");  // 12 bytes of SPS/PPS
const Bytes kIv = fromHex("0102030405060708 0000000000000000");

std::string subsamplesOf(const FakeCdmCall& call) {
    std::string text;
    for (uint32_t i = 0; i < call.num_subsamples; ++i) {
        text += "(" + std::to_string(call.subsamples[i].clear_bytes) + "," +
                std::to_string(call.subsamples[i].cipher_bytes) + ")";
    }
    return text;
}

class WidevineVideoDecoderTest : public FakeCdmTest {
protected:
    void SetUpWithCdm() override {
        testing::internal::CaptureStdout();
        contexts_.replace(std::make_unique<WidevineContext>(FAKE_CDM_PATH, "/nonexistent/",
                                                            output_.data(), kOutputCapacity));
        ASSERT_NE(contexts_.get()->createDecrypter(kKeyId, fromHex("00000000")), nullptr);
        testing::internal::GetCapturedStdout();
    }

    void TearDown() override {
        testing::internal::CaptureStdout();
        decoders_.clear();
        contexts_.replace(nullptr);
        testing::internal::GetCapturedStdout();
        cdm_->reset();
    }

    WidevineVideoDecoder& decoder(const Bytes& extraData = kExtraData, int codec = 2) {
        testing::internal::CaptureStdout();
        decoders_.create(kKeyId, codec, 1280, 720, extraData);
        testing::internal::GetCapturedStdout();
        return *decoders_.get();
    }

    // Decodes the first `size` bytes of `frame` as a frame lying in a region
    // that is `frame`; clear and crypto are paired up to the shorter list.
    static void decode(WidevineVideoDecoder& video,
                       Bytes& frame,
                       uint32_t size,
                       int64_t pts,
                       uint16_t count,
                       const std::vector<uint32_t>& clear,
                       const std::vector<uint32_t>& crypto) {
        wire::SampleFields fields;
        fields.size = size;
        fields.pts = static_cast<uint64_t>(pts);
        fields.iv = kIv;
        fields.subsampleCount = count;
        for (size_t i = 0; i < std::min(clear.size(), crypto.size()); ++i) {
            fields.subsamples.push_back({clear[i], crypto[i]});
        }
        const std::optional<EncryptedSample> sample =
            EncryptedSample::make(RegionView{frame.data(), frame.size()}, 0, std::move(fields),
                                  EncryptedSample::Coverage::kPrefix);
        ASSERT_TRUE(sample.has_value());
        video.decode(*sample);
    }

    // The last DecryptAndDecodeFrame the CDM saw, or null.
    const FakeCdmCall* lastFrame() {
        const auto calls = fakeCdmCalls(*cdm_, "DecryptAndDecodeFrame");
        return calls.empty() ? nullptr : calls.back();
    }

    std::vector<uint8_t> output_ = std::vector<uint8_t>(kOutputCapacity);
    ContextSlot contexts_;
    VideoDecoderSlot decoders_{contexts_};
};

}  // namespace

TEST_F(WidevineVideoDecoderTest, ConfigurationNamesTheCodecAndItsProfile) {
    const Bytes vpcc = fromHex("01000000 020b8202 02020000");  // profile 2
    struct Row {
        const char* name;
        int codec;
        Bytes extraData;
        cdm::VideoCodec cdmCodec;
        cdm::VideoCodecProfile profile;
        Bytes cdmExtraData;
    } rows[] = {
        {"H.264", 2, kExtraData, cdm::kCodecH264, cdm::kH264ProfileHigh, kExtraData},
        {"VP8: unknown", 1, kExtraData, cdm::kUnknownVideoCodec, cdm::kH264ProfileHigh, kExtraData},
        {"200: unknown", 200, kExtraData, cdm::kUnknownVideoCodec, cdm::kH264ProfileHigh,
         kExtraData},
        {"VP9 with a vpcC record", 3, vpcc, cdm::kCodecVp9, cdm::kVP9Profile2, {}},
        {"VP9 profile 3",
         3,
         fromHex("01000000 030b8202 02020000"),
         cdm::kCodecVp9,
         cdm::kVP9Profile3,
         {}},
        {"VP9 without extra data", 3, {}, cdm::kCodecVp9, cdm::kVP9Profile0, {}},
        {"VP9 with H.264 parameter sets", 3, kExtraData, cdm::kCodecVp9, cdm::kVP9Profile0, {}},
        {"VP9 with a record of profile 4",
         3,
         fromHex("01000000 040b8202 02020000"),
         cdm::kCodecVp9,
         cdm::kVP9Profile0,
         {}},
        {"VP9 with a truncated record",
         3,
         Bytes(vpcc.begin(), vpcc.end() - 1),
         cdm::kCodecVp9,
         cdm::kVP9Profile0,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        decoder(row.extraData, row.codec);
        const auto configs = fakeCdmCalls(*cdm_, "InitializeVideoDecoder");
        ASSERT_FALSE(configs.empty());
        const FakeCdmCall& config = *configs.back();
        EXPECT_EQ(config.args[0], row.cdmCodec);
        EXPECT_EQ(config.args[1], row.profile);
        EXPECT_EQ(config.args[2], cdm::kUnknownVideoFormat);
        EXPECT_EQ(toHex(fakeCdmBytes(config.bytes, config.bytes_size)), toHex(row.cdmExtraData));
    }
}

TEST_F(WidevineVideoDecoderTest, ParameterSetsGoInFrontOfKeyFramesOnly) {
    struct Row {
        const char* name;
        const char* frame;  // as the client writes it, length-prefixed
        uint16_t count;
        std::vector<uint32_t> clear;
        std::vector<uint32_t> crypto;
        bool withExtraData;
        const char* cdmData;  // what the CDM must be handed
        const char* cdmSubsamples;
    } rows[] = {
        {"key frame, one subsample grows by the extra data",
         "00000003 658899",
         1,
         {5},
         {2},
         true,
         "00000001674200000001 68ce 00000001658899",
         "(17,2)"},
        {"key frame, count 0: one clear run over everything",
         "00000003 658899",
         0,
         {},
         {},
         true,
         "00000001674200000001 68ce 00000001658899",
         "(19,0)"},
        {"non-key frame: nothing inserted, table unchanged",
         "00000003 418899",
         1,
         {5},
         {2},
         true,
         "00000001418899",
         "(5,2)"},
        {"start-code input never gets parameter sets",
         "00000001 658899",
         1,
         {5},
         {2},
         true,
         "00000001658899",
         "(5,2)"},
        {"key frame without extra data",
         "00000003 658899",
         1,
         {5},
         {2},
         false,
         "00000001658899",
         "(5,2)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        cdm_->reset();
        WidevineVideoDecoder& video = decoder(row.withExtraData ? kExtraData : Bytes());
        Bytes frame = fromHex(row.frame);
        decode(video, frame, static_cast<uint32_t>(frame.size()), 0, row.count, row.clear,
               row.crypto);
        const FakeCdmCall* call = lastFrame();
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(toHex(fakeCdmBytes(call->bytes, call->bytes_size)), toHex(fromHex(row.cdmData)));
        EXPECT_EQ(subsamplesOf(*call), row.cdmSubsamples);
        EXPECT_EQ(toHex(fakeCdmBytes(call->iv, call->iv_size)), toHex(kIv));
        EXPECT_EQ(toHex(fakeCdmBytes(call->key_id, call->key_id_size)), toHex(kKeyId));
        // The input region holds the start-code form afterwards.
        EXPECT_EQ(toHex(Bytes(frame.begin(), frame.begin() + 4)), "00000001");
    }
}

TEST_F(WidevineVideoDecoderTest, Vp9FramesReachTheCdmAsSent) {
    struct Row {
        const char* name;
        const char* frame;
        uint16_t count;
        std::vector<uint32_t> clear;
        std::vector<uint32_t> crypto;
        const char* cdmSubsamples;
    } rows[] = {
        // A hidden frame and a shown one, then the index: c1 = 2 frames of 1-byte sizes.
        {"superframe, a run per frame and the index clear",
         "8249 83 42 aaaa 86 00 bbbb c1 05 04 c1",
         3,
         {3, 2, 4},
         {2, 2, 0},
         "(3,2)(2,2)(4,0)"},
        // Were it H.264, a length prefix and an IDR slice: start code and parameter sets.
        {"bytes that read as length-prefixed H.264", "00000003 658899", 1, {5}, {2}, "(5,2)"},
        {"count 0: one clear run over everything", "8249834200", 0, {}, {}, "(5,0)"},
    };
    WidevineVideoDecoder& video = decoder(fromHex("01000000 000b8202 02020000"), 3);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes sent = fromHex(row.frame);
        Bytes region = sent;
        decode(video, region, static_cast<uint32_t>(region.size()), 0, row.count, row.clear,
               row.crypto);
        const FakeCdmCall* call = lastFrame();
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(toHex(fakeCdmBytes(call->bytes, call->bytes_size)), toHex(sent));
        EXPECT_EQ(subsamplesOf(*call), row.cdmSubsamples);
        EXPECT_EQ(toHex(fakeCdmBytes(call->key_id, call->key_id_size)), toHex(kKeyId));
        EXPECT_EQ(toHex(region), toHex(sent)) << "the input region was rewritten";
        cdm_->reset();
    }

    // An empty frame would be the end-of-stream signal.
    Bytes region = fromHex("82");
    decode(video, region, 0, 0, 0, {}, {});
    EXPECT_EQ(lastFrame(), nullptr);
}

TEST_F(WidevineVideoDecoderTest, TimestampsBecomeMicroseconds) {
    const struct {
        int64_t pts;
        int64_t microseconds;
    } rows[] = {
        {90000, 1000000},
        {1, 11},
        {-1, -11},
        {0, 0},
        {9, 100},
        // Far beyond any stream, but the client may send it: no overflow.
        {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
        {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
        {std::numeric_limits<int64_t>::max() / 100, std::numeric_limits<int64_t>::max() / 9},
    };
    WidevineVideoDecoder& video = decoder();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pts);
        Bytes frame = fromHex("00000001 41");
        decode(video, frame, 5, row.pts, 0, {}, {});
        ASSERT_NE(lastFrame(), nullptr);
        EXPECT_EQ(lastFrame()->timestamp, row.microseconds);
    }
}

TEST_F(WidevineVideoDecoderTest, InconsistentFramesNeverReachTheCdm) {
    struct Row {
        const char* name;
        uint32_t size;
        uint16_t count;
        std::vector<uint32_t> clear;
        std::vector<uint32_t> crypto;
    } rows[] = {
        {"fewer than 4 bytes", 3, 0, {}, {}},
        {"table shorter than its count", 7, 2, {5}, {2}},
        {"rows add up to more than the frame", 7, 1, {5}, {3}},
        {"first row grown past 32 bits", 7, 1, {0xfffffffe}, {0}},
    };
    WidevineVideoDecoder& video = decoder();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes frame = fromHex("00000003 658899");
        testing::internal::CaptureStdout();
        decode(video, frame, row.size, 0, row.count, row.clear, row.crypto);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(lastFrame(), nullptr);
        EXPECT_EQ(video.takeFrame(), nullptr);
    }
}

TEST_F(WidevineVideoDecoderTest, AFrameIsHandedOutOnceAndResetDrainsUntilNothingIsLeft) {
    WidevineVideoDecoder& video = decoder();
    Bytes frame = fromHex("00000001 41");
    decode(video, frame, 5, 0, 0, {}, {});
    EXPECT_NE(video.takeFrame(), nullptr);
    EXPECT_EQ(video.takeFrame(), nullptr);

    // Nothing held back: exactly one drain call, with an empty input.
    cdm_->scriptDecrypt(cdm::kNeedMoreData, false, 0, false);
    const size_t before = fakeCdmCalls(*cdm_, "DecryptAndDecodeFrame").size();
    decode(video, frame, 5, 0, 0, {}, {});
    EXPECT_TRUE(video.reset());
    const auto calls = fakeCdmCalls(*cdm_, "DecryptAndDecodeFrame");
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_EQ(calls.back()->data_pointer, nullptr);
    EXPECT_EQ(calls.back()->bytes_size, 0u);
    EXPECT_EQ(calls.back()->key_id_size, 0u);
    EXPECT_EQ(video.takeFrame(), nullptr);
}

TEST_F(WidevineVideoDecoderTest, ReplacingOrRefusingKeepsTheRightDecoder) {
    WidevineVideoDecoder* first = &decoder();

    // No decrypter for this key id: the decoder in place stays, configured.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(decoders_.create(fromHex("99"), 2, 640, 480, {}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error while initializing video decoder\n");
    EXPECT_EQ(decoders_.get(), first);

    // A refused configuration still replaces it, after the old one is released.
    cdm_->scriptDecrypt(cdm::kInitializationError, true, 0, true);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(decoders_.create(kKeyId, 2, 640, 480, {}));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Going to deinitialize decoder!\nVideo Decoder deinitialized\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Decoder Init Status: 3 Width: 640 Height: 480\n"), std::string::npos)
        << out;
    ASSERT_NE(decoders_.get(), nullptr);

    // Its destruction drains once, then has nothing to release.
    cdm_->scriptDecrypt(cdm::kNeedMoreData, false, 0, false);
    testing::internal::CaptureStdout();
    decoders_.clear();
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "Decoder is not initialized, no need to deinit!\n"),
              std::string::npos);
}
