#pragma once

#include <cstdint>

#include "common/ClientFeatures.h"
#include "common/RegionView.h"
#include "video/VideoDecoderSlot.h"
#include "wire/DecodeVideo.h"
#include "wire/ReplySink.h"
#include "wire/RequestHandler.h"

// DecodeVideo: decrypts and decodes the frame at the start of the video input
// region; the picture lands in the video output region.
class DecodeVideoCommand final : public wire::RequestHandler<wire::DecodeVideoRequest> {
public:
    DecodeVideoCommand(VideoDecoderSlot& decoders,
                       RegionView videoInput,
                       const ClientFeatures& features,
                       wire::ReplySink& replies);

    void handle(uint16_t requestId, wire::DecodeVideoRequest& request) override;

private:
    VideoDecoderSlot& decoders_;
    RegionView videoInput_;
    const ClientFeatures& features_;
    wire::ReplySink& replies_;
};
