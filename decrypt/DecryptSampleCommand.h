#pragma once

#include <cstdint>

#include "base/ClientFeatures.h"
#include "base/ReplySink.h"
#include "base/RequestHandler.h"
#include "decrypt/AudioBufferDecrypter.h"
#include "protocol/DecryptSample.h"

// DecryptSample: decrypts one sample in place at the start of the audio buffer region.
class DecryptSampleCommand final : public RequestHandler<wire::DecryptSampleRequest> {
public:
    DecryptSampleCommand(const AudioBufferDecrypter& audio,
                         const ClientFeatures& features,
                         ReplySink& replies);

    void handle(uint16_t requestId, wire::DecryptSampleRequest& request) override;

private:
    const AudioBufferDecrypter& audio_;
    const ClientFeatures& features_;
    ReplySink& replies_;
};
