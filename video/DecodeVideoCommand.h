#pragma once

#include <cstdint>

#include "base/ClientFeatures.h"
#include "base/RegionView.h"
#include "base/ReplySink.h"
#include "base/RequestHandler.h"
#include "protocol/DecodeVideo.h"
#include "video/VideoDecoderSlot.h"

// DecodeVideo: decrypts and decodes the frame at the start of the video input
// region; the picture lands in the video output region.
class DecodeVideoCommand final : public RequestHandler<wire::DecodeVideoRequest> {
public:
    DecodeVideoCommand(VideoDecoderSlot& decoders,
                       RegionView videoInput,
                       const ClientFeatures& features,
                       ReplySink& replies);

    void handle(uint16_t requestId, wire::DecodeVideoRequest& request) override;

private:
    VideoDecoderSlot& decoders_;
    RegionView videoInput_;
    const ClientFeatures& features_;
    ReplySink& replies_;
};
