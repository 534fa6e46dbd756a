#pragma once

#include <atomic>
#include <cstdint>

#include "protocol/Hello.h"

// What the client has asked for beyond the original protocol: nothing until
// it says Hello. Read on the CDM's threads too.
class ClientFeatures {
public:
    // The revision both sides agreed on.
    void sayHello(uint16_t revision) {
        revision_ = revision;
        hello_ = true;
    }
    bool saidHello() const { return hello_; }
    // Samples may say how they are protected.
    bool takesSampleEncryption() const {
        return hello_ && revision_ >= wire::kRevisionSampleEncryption;
    }

private:
    std::atomic<bool> hello_{false};
    std::atomic<uint16_t> revision_{0};
};
