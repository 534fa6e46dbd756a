/*
 * Checks pictureInRegion, which turns a FrameReport from the daemon into a Picture over a shared
 * region, or returns nothing and fills in a problem text. The tests fix the layout it must accept:
 * a Y plane of y stride times height, then U and V planes at half the stride with half the width
 * and height rounded up. They also fix how the report's microsecond timestamp is turned back into
 * the 90 kHz ticks it came from.
 */
#include "Picture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using widevine::FrameReport;
using widevine::Picture;
using widevine::pictureInRegion;

// The report comes from another process: a picture may only be read where
// it fits the region, whatever the report says.
TEST(PictureInRegionTest, AcceptsOnlyPicturesInsideTheRegion) {
    struct Case {
        const char* what;
        FrameReport report;  // size, timestamp, y stride, width, height
        size_t regionSize;
        bool accepted;
    };
    // Where a case is accepted, its size is the exact sum of the planes. 4x2 at stride 4 is 8 Y
    // bytes plus U and V of 1 row of 2, 12 in all. 5x3 at stride 6 is 18 Y bytes plus two planes
    // of 2 rows at stride 3, 30 in all, placed in a 64-byte region. A stride of 5 for width 5
    // halves to a chroma stride of 2, short of the chroma width of 3, so that case fails even
    // though its Y plane fits.
    const Case cases[] = {
        {"exact fit", {12, 0, 4, 4, 2}, 12, true},
        {"odd size, padded stride", {30, 0, 6, 5, 3}, 64, true},
        {"Y stride below the width", {12, 0, 3, 4, 2}, 64, false},
        {"chroma stride below the chroma width", {24, 0, 5, 5, 2}, 64, false},
        {"size beyond the region", {100, 0, 4, 4, 2}, 64, false},
        {"size short of the planes", {11, 0, 4, 4, 2}, 64, false},
        {"no width", {12, 0, 4, 0, 2}, 64, false},
        {"negative height", {12, 0, 4, 4, -2}, 64, false},
        {"planes past 4 GiB",
         {0xffffffffu, 0, 0xffffffffu, 0x7fffffff, 0x7fffffff},
         5242880,
         false},
    };
    // The array is 64 bytes whatever regionSize says, so the 12 of the first case only narrows the
    // region. In the last case stride times height runs far past 32 bits, so the report must be
    // rejected even though its size field fits.
    uint8_t region[64] = {};
    for (const Case& c : cases) {
        std::string problem;
        std::optional<Picture> picture = pictureInRegion(c.report, region, c.regionSize, problem);
        EXPECT_EQ(picture.has_value(), c.accepted) << c.what;
        // A refusal must explain itself and an acceptance must leave problem empty, so both are
        // checked for each case.
        EXPECT_EQ(problem.empty(), c.accepted) << c.what;
    }
}

TEST(PictureInRegionTest, PlanesFollowEachOtherAtHalfTheStride) {
    // Each byte holds its own offset, so every byte copied out tells where it was read.
    uint8_t region[64];
    for (int i = 0; i < 64; ++i) {
        region[i] = static_cast<uint8_t>(i);
    }
    std::string problem;
    // 5x3 at stride 6: Y 6*3 bytes, then U and V of 2 rows of 3 at stride 3.
    std::optional<Picture> picture = pictureInRegion({36, 0, 6, 5, 3}, region, 64, problem);
    ASSERT_TRUE(picture.has_value()) << problem;
    std::vector<uint8_t> rows;
    // forEachRow hands out only the visible width of each row and skips the stride padding: Y rows
    // at 0, 6 and 12 of 5 bytes each, then U rows of 3 at 18 and 21, and V rows at 24 and 27.
    picture->forEachRow(
        [&](const uint8_t* row, size_t length) { rows.insert(rows.end(), row, row + length); });
    const std::vector<uint8_t> expected = {0,  1,  2,  3,  4,  6,  7,  8,  9,  10, 12, 13, 14, 15,
                                           16, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
    EXPECT_EQ(rows, expected);
    // 27 bytes, 15 of Y and 6 each of U and V, fewer than the 36 the report gives as its size.
    EXPECT_EQ(picture->visibleSize(), expected.size());
    // U starts after the 6*3 Y bytes, and V after U's 3*2 more; plane[2] is that same offset as a
    // pointer into the region.
    EXPECT_EQ(picture->offset[1], 18u);
    EXPECT_EQ(picture->offset[2], 24u);
    EXPECT_EQ(picture->plane[2], region + 24);
}

TEST(PictureInRegionTest, TimestampsComeBackToTheTicksSent) {
    uint8_t region[12] = {};
    for (int64_t pts : {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{8}, int64_t{3600},
                        int64_t{123456789}, int64_t{-1}, int64_t{-3600}}) {
        // Ticks become pts*100/9 microseconds, truncated. For pts 1 that is 11 µs, and 11*9/100
        // truncates to 0, so the way back must round to land on the tick that was sent, negative
        // ticks included.
        FrameReport report{12, pts * 100 / 9, 4, 4, 2};  // truncated, as the daemon converts
        std::string problem;
        std::optional<Picture> picture = pictureInRegion(report, region, sizeof(region), problem);
        ASSERT_TRUE(picture.has_value()) << problem;
        EXPECT_EQ(picture->pts90k, pts);
    }
    // Whatever the daemon sends, the conversion itself must not overflow.
    for (int64_t us : {INT64_MAX, INT64_MIN}) {
        std::string problem;
        std::optional<Picture> picture =
            pictureInRegion({12, us, 4, 4, 2}, region, sizeof(region), problem);
        ASSERT_TRUE(picture.has_value()) << problem;
        // For INT64_MAX the expected value divides by 100 before multiplying by 9, so it cannot
        // overflow, and then steps one tick away from zero.
        EXPECT_EQ(picture->pts90k, us / 100 * 9 + (us > 0 ? 1 : -1)) << us;
    }
}

}  // namespace
