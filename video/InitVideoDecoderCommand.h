#pragma once

#include <cstdint>

#include "video/VideoDecoderSlot.h"
#include "wire/InitVideoDecoder.h"
#include "wire/RequestHandler.h"

// InitVideoDecoder: replaces the video decoder with one for a decrypter's stream. Never answered.
class InitVideoDecoderCommand final : public wire::RequestHandler<wire::InitVideoDecoderRequest> {
public:
    InitVideoDecoderCommand(VideoDecoderSlot& decoders);

    void handle(uint16_t requestId, wire::InitVideoDecoderRequest& request) override;

private:
    VideoDecoderSlot& decoders_;
};
