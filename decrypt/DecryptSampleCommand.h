#pragma once

#include <cstdint>

#include "common/ClientFeatures.h"
#include "decrypt/AudioBufferDecrypter.h"
#include "wire/DecryptSample.h"
#include "wire/ReplySink.h"
#include "wire/RequestHandler.h"

// DecryptSample: decrypts one sample in place at the start of the audio buffer region.
class DecryptSampleCommand final : public wire::RequestHandler<wire::DecryptSampleRequest> {
public:
    DecryptSampleCommand(const AudioBufferDecrypter& audio,
                         const ClientFeatures& features,
                         wire::ReplySink& replies);

    void handle(uint16_t requestId, wire::DecryptSampleRequest& request) override;

private:
    const AudioBufferDecrypter& audio_;
    const ClientFeatures& features_;
    wire::ReplySink& replies_;
};
