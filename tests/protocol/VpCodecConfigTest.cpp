/*
 * Checks that readVpCodecConfig accepts whole version-1 vpcC records and that vpCodecConfigRecord
 * writes them back. Each row gives a record and the profile read from it, or -1 when the record is
 * refused for its version, flags or profile, or for ending a byte short or running a byte past its
 * end.
 */
#include "protocol/VpCodecConfig.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/support/Hex.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::fromHex;
using testing_support::toHex;
using widevine::readVpCodecConfig;
using widevine::vpCodecConfigRecord;

// FFmpeg's mov muxer writes this for 8-bit 4:2:0 VP9 at level 1.1.
const char* const kFfmpegRecord = "01000000 000b8202 02020000";

TEST(VpCodecConfigTest, ReadsWholeVersion1RecordsOfVp9Profiles) {
    struct Row {
        const char* name;
        const char* record;
        int profile;  // -1: refused
    };
    // The second row has level 0x29 = 41, then 0xc7: bit depth 12 in the top four bits,
    // subsampling 3 in the next three, and full range in the last bit; then primaries 9, transfer
    // 0x10 = 16, matrix 9 and a zero init data size.
    const Row rows[] = {
        {"FFmpeg's record", kFfmpegRecord, 0},
        {"profile 3, 12 bits 4:4:4, full range", "01000000 03 29 c7 09 10 09 0000", 3},
        {"initialization data filling the rest", "01000000 02000000 0000 0002 abcd", 2},
        {"profile 4", "01000000 040b8202 02020000", -1},
        {"version 0", "00000000 000b8202 02020000", -1},
        {"flags set", "01000001 000b8202 02020000", -1},
        {"one byte short", "01000000 000b8202 020200", -1},
        {"initialization data shorter than its size", "01000000 000b8202 02020002 ab", -1},
        {"a byte past the record", "01000000 000b8202 02020000 00", -1},
        {"an avcC record", "01640028 ffe1 0004 67640028 01 0002 68ee", -1},
        {"empty", "", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes record = fromHex(row.record);
        const auto config = readVpCodecConfig(record.data(), record.size());
        // ASSERT ends the test here rather than reading an empty config below.
        ASSERT_EQ(config.has_value(), row.profile >= 0);
        if (config) {
            EXPECT_EQ(config->profile, row.profile);
        }
    }
    EXPECT_FALSE(readVpCodecConfig(nullptr, 12).has_value());
}

TEST(VpCodecConfigTest, FieldsSurviveTheRoundTrip) {
    const Bytes ffmpeg = fromHex(kFfmpegRecord);
    const auto config = readVpCodecConfig(ffmpeg.data(), ffmpeg.size());
    ASSERT_TRUE(config.has_value());
    // In FFmpeg's record the level byte 0x0b is 11, and 0x82 gives bit depth 8, subsampling 1 and
    // full range clear.
    EXPECT_EQ(config->level, 11);
    EXPECT_EQ(config->bitDepth, 8);
    EXPECT_EQ(config->chromaSubsampling, 1);
    EXPECT_FALSE(config->fullRange);
    EXPECT_EQ(toHex(vpCodecConfigRecord(*config)), toHex(ffmpeg));

    widevine::VpCodecConfig wide;
    wide.profile = 3;
    wide.level = 41;
    wide.bitDepth = 12;
    wide.chromaSubsampling = 3;
    wide.fullRange = true;
    wide.colourPrimaries = 9;
    wide.transferCharacteristics = 16;
    wide.matrixCoefficients = 9;
    EXPECT_EQ(toHex(vpCodecConfigRecord(wide)), toHex(fromHex("01000000 03 29 c7 09 10 09 0000")));
}

}  // namespace
