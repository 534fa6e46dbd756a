/*
 * Checks that annexBParameterSets turns an avcC record into its SPS and PPS units, each behind a
 * four-byte 00000001 start code, and returns nullopt for any record it cannot read to the end of
 * its last PPS.
 */
#include "protocol/AvcDecoderConfig.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/support/Hex.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::fromHex;
using widevine::annexBParameterSets;

TEST(AvcDecoderConfigTest, AvccRecordBecomesAnnexBParameterSets) {
    struct Row {
        const char* name;
        Bytes record;
        std::optional<Bytes> expected;
    };
    // Each record has a five-byte header, a count byte whose low five bits count SPSs, SPSs with
    // two-byte lengths, a PPS count byte and PPSs with two-byte lengths; bytes after the last PPS
    // are ignored, as the first row shows.
    const Row rows[] = {
        {"one SPS, two PPSs, a tail",
         fromHex(
             "01 64 00 0a ff (1 SPS) e1 0003 674d0a (2 PPS) 02 0002 68ee 0001 68 (tail) fdf8f800"),
         fromHex("00000001 674d0a 00000001 68ee 00000001 68")},
        {"reserved bits above the SPS count",
         fromHex("01 64 00 0a ff (0 SPS) e0 (1 PPS) 01 0002 68ee"), fromHex("00000001 68ee")},
        {"no parameter sets at all", fromHex("01 64 00 0a ff e0 00"), Bytes{}},
        {"version 0", fromHex("00 64 00 0a ff e1 0003 674d0a 00"), std::nullopt},
        {"empty record", Bytes{}, std::nullopt},
        {"cut in the header", fromHex("01 64 00 0a"), std::nullopt},
        {"no PPS count", fromHex("01 64 00 0a ff e1 0003 674d0a"), std::nullopt},
        {"SPS longer than the record", fromHex("01 64 00 0a ff e1 0004 674d0a"), std::nullopt},
        {"length cut in half", fromHex("01 64 00 0a ff e1 00"), std::nullopt},
        {"empty PPS", fromHex("01 64 00 0a ff e1 0003 674d0a 01 0000"), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(annexBParameterSets(row.record.data(), row.record.size()), row.expected);
    }
}

TEST(AvcDecoderConfigTest, NullRecordWithASizeIsRefused) {
    EXPECT_EQ(annexBParameterSets(nullptr, 7), std::nullopt);
}

}  // namespace
