/*
 * Turns a FrameReport from the daemon into a Picture whose three plane pointers reach into the
 * shared output region. It first checks that the size is positive, that each stride covers its
 * plane's width, and that the I420 layout fits both the reported size and the region. On any
 * mismatch it returns nullopt with the reason in `problem`, and no memory is touched.
 */
#include "Picture.h"

namespace widevine {

std::optional<Picture> pictureInRegion(const FrameReport& report,
                                       const uint8_t* region,
                                       size_t regionSize,
                                       std::string& problem) {
    Picture picture;
    picture.width = report.width;
    picture.height = report.height;
    picture.timestampUs = report.timestampUs;
    // Rounded to the nearest tick: the daemon truncated when it made
    // microseconds. Split so that no timestamp overflows on the way.
    const int64_t hundreds = report.timestampUs / 100;
    const int64_t rest = report.timestampUs % 100;
    // For 1234567 us: 12345 * 9 = 111105, plus (67 * 9 + 50) / 100 = 6, gives 111111, the tick
    // nearest 111111.03; a negative remainder rounds away from zero the same way.
    picture.pts90k = hundreds * 9 + (rest * 9 + (rest >= 0 ? 50 : -50)) / 100;
    const uint64_t yStride = report.yStride;
    const uint64_t cStride = yStride / 2;
    if (report.width <= 0 || report.height <= 0 || yStride < uint64_t(report.width) ||
        cStride < uint64_t(picture.chromaWidth())) {
        problem = "the daemon reported a picture of " + std::to_string(report.width) + "x" +
                  std::to_string(report.height) + " with stride " + std::to_string(yStride);
        return std::nullopt;
    }
    // Computed in 64 bits, so a large stride times the height cannot wrap before it is compared
    // with the region.
    const uint64_t ySize = yStride * uint64_t(report.height);
    const uint64_t cSize = cStride * uint64_t(picture.chromaHeight());
    const uint64_t needed = ySize + 2 * cSize;
    if (needed > report.size || report.size > regionSize) {
        problem = "the daemon reported a picture of " + std::to_string(report.size) +
                  " bytes that does not hold " + std::to_string(report.width) + "x" +
                  std::to_string(report.height) + " I420 or overruns the output region";
        return std::nullopt;
    }
    picture.offset[0] = 0;
    picture.offset[1] = static_cast<size_t>(ySize);
    picture.offset[2] = static_cast<size_t>(ySize + cSize);
    for (int p = 0; p < 3; ++p) {
        picture.plane[p] = region + picture.offset[p];
    }
    picture.stride[0] = static_cast<size_t>(yStride);
    picture.stride[1] = picture.stride[2] = static_cast<size_t>(cStride);
    return picture;
}

}  // namespace widevine
