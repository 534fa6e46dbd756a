#pragma once

#include <cstdint>

#include "common/ClientFeatures.h"
#include "decrypt/AudioBufferDecrypter.h"
#include "wire/DecryptRawData.h"
#include "wire/ReplySink.h"
#include "wire/RequestHandler.h"

// DecryptRawData: decrypts packets lying back to back from the start of the
// audio buffer region, in place, up to the first that fails.
class DecryptRawDataCommand final : public wire::RequestHandler<wire::DecryptRawDataRequest> {
public:
    DecryptRawDataCommand(const AudioBufferDecrypter& audio,
                          const ClientFeatures& features,
                          wire::ReplySink& replies);

    void handle(uint16_t requestId, wire::DecryptRawDataRequest& request) override;

private:
    const AudioBufferDecrypter& audio_;
    const ClientFeatures& features_;
    wire::ReplySink& replies_;
};
