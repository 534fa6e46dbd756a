#include <gtest/gtest.h>

#include "tests/support/Hex.h"
#include "video/BitstreamConversion.h"

using testing_support::fromHex;
using testing_support::toHex;

TEST(BitstreamConversionTest, RewritesLengthPrefixesInPlace) {
    struct Row {
        const char* name;
        const char* in;
        bool converted;
        const char* out;
        bool keyframe;
    } rows[] = {
        {"3 bytes", "000002", false, "000002", false},
        {"IDR slice, then a 1-byte unit", "00000002 6588 00000001 41", true,
         "00000001 6588 00000001 41", true},
        {"start-code input is left alone, IDR or not", "00000001 65 88 00000001 41", true,
         "00000001 65 88 00000001 41", false},
        {"00 00 01 is read as a length", "00000102 41", true, "00000001 41", false},
        {"zero-length unit still gets its start code", "00000000 00000001 41", true,
         "00000001 00000001 41", false},
        {"non-IDR slices only", "00000002 4188 00000002 0188", true, "00000001 4188 00000001 0188",
         false},
        {"IDR in the second unit", "00000002 0601 00000002 2588", true,
         "00000001 0601 00000001 2588", true},
        {"length running past the end ends the walk", "00000010 65 00000001 41", true,
         "00000001 65 00000001 41", true},
        {"length that would wrap ends the walk", "fffffffc 65 00000001 41", true,
         "00000001 65 00000001 41", true},
        {"fewer than 4 bytes after a unit are left", "00000002 4101 000000", true,
         "00000001 4101 000000", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto frame = fromHex(row.in);
        bool keyframe = false;
        EXPECT_EQ(convertAvccToAnnexB(frame.data(), static_cast<uint32_t>(frame.size()), keyframe),
                  row.converted);
        EXPECT_EQ(toHex(frame), toHex(fromHex(row.out)));
        EXPECT_EQ(keyframe, row.keyframe);
    }
}

TEST(BitstreamConversionTest, NeverTouchesBytesBeyondTheFrame) {
    // A 10-byte frame inside a larger buffer ends in a length whose unit lies
    // beyond it: the IDR byte after the frame must not be read.
    auto buffer = fromHex("00000002 4101 | 00000005 | 65aaaaaa");
    bool keyframe = false;
    ASSERT_TRUE(convertAvccToAnnexB(buffer.data(), 10, keyframe));
    EXPECT_EQ(toHex(buffer),
              "00000001"
              "4101"
              "00000001"
              "65aaaaaa");
    EXPECT_FALSE(keyframe);
}
