#pragma once

#include <cstdint>

#include "base/ClientFeatures.h"
#include "base/ReplySink.h"
#include "base/RequestHandler.h"
#include "decrypt/AudioBufferDecrypter.h"
#include "protocol/DecryptRawData.h"

// DecryptRawData: decrypts packets lying back to back from the start of the
// audio buffer region, in place, up to the first that fails.
class DecryptRawDataCommand final : public RequestHandler<wire::DecryptRawDataRequest> {
public:
    DecryptRawDataCommand(const AudioBufferDecrypter& audio,
                          const ClientFeatures& features,
                          ReplySink& replies);

    void handle(uint16_t requestId, wire::DecryptRawDataRequest& request) override;

private:
    const AudioBufferDecrypter& audio_;
    const ClientFeatures& features_;
    ReplySink& replies_;
};
