#pragma once

#include <cstdint>

#include "common/ClientFeatures.h"
#include "video/VideoDecoderSlot.h"
#include "wire/InitVideoDecoder.h"
#include "wire/ReplySink.h"
#include "wire/RequestHandler.h"

// InitVideoDecoder: replaces the video decoder with one for a decrypter's
// stream. A client that said Hello is told whether the CDM took it.
class InitVideoDecoderCommand final : public wire::RequestHandler<wire::InitVideoDecoderRequest> {
public:
    InitVideoDecoderCommand(VideoDecoderSlot& decoders,
                            const ClientFeatures& features,
                            wire::ReplySink& replies);

    void handle(uint16_t requestId, wire::InitVideoDecoderRequest& request) override;

private:
    VideoDecoderSlot& decoders_;
    const ClientFeatures& features_;
    wire::ReplySink& replies_;
};
