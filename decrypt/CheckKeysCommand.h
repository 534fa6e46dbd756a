#pragma once

#include <cstdint>

#include "decrypt/ContextSlot.h"
#include "wire/CheckKeys.h"
#include "wire/ReplySink.h"
#include "wire/RequestHandler.h"

// CheckKeys: answers, per key id asked, whether the decrypter of that default
// key id has it usable.
class CheckKeysCommand final : public wire::RequestHandler<wire::CheckKeysRequest> {
public:
    CheckKeysCommand(const ContextSlot& contexts, wire::ReplySink& replies);

    void handle(uint16_t requestId, wire::CheckKeysRequest& request) override;

private:
    const ContextSlot& contexts_;
    wire::ReplySink& replies_;
};
