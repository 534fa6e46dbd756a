#pragma once

#include <cstdint>

#include "base/ReplySink.h"
#include "base/RequestHandler.h"
#include "decrypt/ContextSlot.h"
#include "protocol/CheckKeys.h"

// CheckKeys: answers, per key id asked, whether the decrypter of that default
// key id has it usable.
class CheckKeysCommand final : public RequestHandler<wire::CheckKeysRequest> {
public:
    CheckKeysCommand(const ContextSlot& contexts, ReplySink& replies);

    void handle(uint16_t requestId, wire::CheckKeysRequest& request) override;

private:
    const ContextSlot& contexts_;
    ReplySink& replies_;
};
