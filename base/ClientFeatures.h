#pragma once

#include <atomic>

// What the client has asked for beyond the original protocol: nothing until
// it says Hello. Read on the CDM's threads too.
class ClientFeatures {
public:
    void sayHello() { hello_ = true; }
    bool saidHello() const { return hello_; }

private:
    std::atomic<bool> hello_{false};
};
