#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "WidevineClient.h"

namespace widevine {

// A decoded I420 picture in the video output region: Y, then U and V at
// half the Y stride, back to back from the start of the region. Only the
// visible width and height are picture; the rest of each row is padding.
struct Picture {
    const uint8_t* plane[3] = {};
    size_t offset[3] = {};  // of each plane from the start of the region
    size_t stride[3] = {};
    int width = 0;
    int height = 0;
    int64_t timestampUs = 0;  // as the daemon reported it
    int64_t pts90k = 0;       // the same, back in the 90 kHz ticks the frame was sent with

    // Rounded up, without the overflow of (n + 1) / 2 at INT_MAX.
    int chromaWidth() const { return width - width / 2; }
    int chromaHeight() const { return height - height / 2; }
    // The visible bytes, planes back to back without padding.
    size_t visibleSize() const {
        return static_cast<size_t>(width) * height +
               2 * static_cast<size_t>(chromaWidth()) * chromaHeight();
    }

    // Calls `row(data, length)` for every visible row, Y then U then V.
    template <typename Row>
    void forEachRow(Row&& row) const {
        for (int p = 0; p < 3; ++p) {
            const int columns = p == 0 ? width : chromaWidth();
            const int rows = p == 0 ? height : chromaHeight();
            for (int r = 0; r < rows; ++r) {
                row(plane[p] + static_cast<size_t>(r) * stride[p], static_cast<size_t>(columns));
            }
        }
    }
};

// Locates the planes the daemon reported: Y, then U and V at half the Y
// stride, back to back from the start of the region. nullopt with `problem`
// set when the report does not describe a picture inside the region.
WIDEVINE_CLIENT_API std::optional<Picture> pictureInRegion(const FrameReport& report,
                                                           const uint8_t* region,
                                                           size_t regionSize,
                                                           std::string& problem);

}  // namespace widevine
