#pragma once

#include <cstdint>

#include "base/ClientFeatures.h"
#include "base/ReplySink.h"
#include "base/RequestHandler.h"
#include "protocol/InitVideoDecoder.h"
#include "video/VideoDecoderSlot.h"

// InitVideoDecoder: replaces the video decoder with one for a decrypter's
// stream. A client that said Hello is told whether the CDM took it.
class InitVideoDecoderCommand final : public RequestHandler<wire::InitVideoDecoderRequest> {
public:
    InitVideoDecoderCommand(VideoDecoderSlot& decoders,
                            const ClientFeatures& features,
                            ReplySink& replies);

    void handle(uint16_t requestId, wire::InitVideoDecoderRequest& request) override;

private:
    VideoDecoderSlot& decoders_;
    const ClientFeatures& features_;
    ReplySink& replies_;
};
