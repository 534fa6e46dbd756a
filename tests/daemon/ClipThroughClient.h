#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Picture.h"
#include "WidevineClient.h"
#include "tests/daemon/EncryptedClip.h"

namespace daemontest {

// A clip's frame through the client library: its subsamples, or one run of
// clear bytes and a zero IV for a frame the clip left clear.
inline widevine::Result<std::optional<widevine::FrameReport>> decodePacket(
    widevine::WidevineClient& client,
    const videoclip::Packet& packet) {
    std::vector<widevine::Subsample> runs;
    for (const videoclip::Subsample& s : packet.subsamples) {
        runs.push_back({s.clear, s.cipher});
    }
    if (packet.iv.empty()) {
        runs = {{static_cast<uint32_t>(packet.data.size()), 0}};
    }
    const std::vector<uint8_t> iv = packet.iv.empty() ? std::vector<uint8_t>(16, 0) : packet.iv;
    return client.decodeVideo(packet.data, static_cast<uint64_t>(packet.pts90k), iv, runs);
}

// The picture a report describes, as the clip lists its own; none, `why`
// set, when the report does not fit the region.
inline std::optional<videoclip::Picture> reportedPicture(const widevine::WidevineClient& client,
                                                         const widevine::FrameReport& report,
                                                         std::string& why) {
    const std::optional<widevine::Picture> picture =
        widevine::pictureInRegion(report, client.videoOutput(), client.videoOutputSize(), why);
    if (!picture) {
        return std::nullopt;
    }
    return videoclip::Picture{
        videoclip::pictureMd5(picture->plane[0], picture->stride[0], picture->plane[1],
                              picture->stride[1], picture->plane[2], picture->stride[2],
                              picture->width, picture->height),
        picture->pts90k};
}

}  // namespace daemontest
