#pragma once

#include <memory>
#include <utility>

#include "decrypt/WidevineContext.h"
#include "protocol/Bytes.h"

class WidevineDecrypter;

// Where the current WidevineContext lives: empty until the first CDM
// bring-up, replaced by each later one. Handlers hold the slot, not the
// context, so they always see the current one.
class ContextSlot {
public:
    WidevineContext* get() const { return context_.get(); }

    // Before any bring-up nothing is found.
    WidevineDecrypter* findDecrypter(const Bytes& keyId) const {
        return context_ ? context_->findDecrypter(keyId) : nullptr;
    }

    // The old context goes after the new one is in place.
    void replace(std::unique_ptr<WidevineContext> context) { context_ = std::move(context); }

private:
    std::unique_ptr<WidevineContext> context_;
};
