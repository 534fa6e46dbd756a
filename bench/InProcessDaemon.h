#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "common/Bytes.h"
#include "daemon/WidevineDaemon.h"

// A WidevineDaemon serving in a thread of the benchmark process, with a
// socket path and region names of its own, and the client connected to it:
// the whole socket and shared-memory path without a mount namespace.
class InProcessDaemon {
public:
    explicit InProcessDaemon(const std::string& cdmLibrary);
    ~InProcessDaemon();
    InProcessDaemon(const InProcessDaemon&) = delete;
    InProcessDaemon& operator=(const InProcessDaemon&) = delete;

    // True once connected with both input regions mapped.
    bool connected() const { return videoInput_ != nullptr && audioBuffer_ != nullptr; }
    uint8_t* videoInput() const { return videoInput_; }
    uint8_t* audioBuffer() const { return audioBuffer_; }

    // Sends one request and waits for its reply.
    Bytes roundTrip(const Bytes& request);
    // For requests that are never answered.
    void send(const Bytes& request);

    // InitCdm, InitDecrypter and License for one key of the development CDM;
    // true when CheckKeys then finds the key usable.
    bool openDecrypter(const Bytes& keyId, const Bytes& key);

private:
    bool connect();

    WidevineDaemon::Settings settings_;
    std::thread daemon_;
    int fd_ = -1;
    uint8_t* videoInput_ = nullptr;
    uint8_t* audioBuffer_ = nullptr;
};
