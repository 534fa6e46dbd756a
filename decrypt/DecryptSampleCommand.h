#pragma once

#include <cstdint>

#include "common/RegionView.h"
#include "decrypt/ContextSlot.h"
#include "wire/DecryptSample.h"
#include "wire/ReplySink.h"
#include "wire/RequestHandler.h"

// DecryptSample: decrypts one sample in place at the start of the audio buffer region.
class DecryptSampleCommand final : public wire::RequestHandler<wire::DecryptSampleRequest> {
public:
    DecryptSampleCommand(const ContextSlot& contexts, RegionView audioBuffer, wire::ReplySink& replies);

    void handle(uint16_t requestId, wire::DecryptSampleRequest& request) override;

private:
    const ContextSlot& contexts_;
    RegionView audioBuffer_;
    wire::ReplySink& replies_;
};
