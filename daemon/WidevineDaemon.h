#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/SharedMemoryRegions.h"
#include "decrypt/WidevineContext.h"
#include "socket/UnixSocket.h"
#include "wire/Protocol.h"

// The daemon's one object: it owns the listening socket, the one client
// connection and the shared-memory regions, and runs the main loop. The
// command handlers reach the client and the regions through it.
class WidevineDaemon {
public:
    // Fixed in production; tests point them elsewhere.
    struct Settings {
        std::string socketPath = wire::kSocketPath;
        RegionNames regionNames;
        std::string cdmLibrary = "libwidevinecdm.so";
        // The CDM's files are this prefix followed directly by their names.
        std::string cdmProfile = "/var/lib/widevine/profile";
    };

    WidevineDaemon();
    // Start-up in full, including the wait for the client; initialized() tells the outcome.
    explicit WidevineDaemon(Settings settings);
    ~WidevineDaemon();
    WidevineDaemon(const WidevineDaemon&) = delete;
    WidevineDaemon& operator=(const WidevineDaemon&) = delete;

    bool initialized() const { return initialized_; }
    bool running() const { return running_; }

    // Serves the client until it leaves or a handler stops the daemon.
    void run();

    // For the command handlers.
    void sendReply(const std::vector<uint8_t>& reply);
    void stopRunning() { running_ = false; }
    void clearInitialized() { initialized_ = false; }
    uint8_t* videoInput() const { return regions_.videoInput(); }
    uint8_t* videoOutput() const { return regions_.videoOutput(); }
    uint8_t* audioBuffer() const { return regions_.audioBuffer(); }
    const std::string& cdmLibrary() const { return cdmLibrary_; }
    const std::string& cdmProfile() const { return cdmProfile_; }
    // Null until a CDM bring-up; replaced by the next one.
    WidevineContext* context() const { return context_.get(); }
    void setContext(std::unique_ptr<WidevineContext> context) { context_ = std::move(context); }

private:
    bool construct(const std::string& socketPath);

    // Declared first, so the mappings outlive everything that may point into them.
    SharedMemoryRegions regions_;
    bool initialized_ = false;
    bool running_ = false;
    std::unique_ptr<UnixSocket> socket_;
    std::shared_ptr<UnixSocket::Client> client_;
    std::string cdmLibrary_;
    std::string cdmProfile_;
    std::unique_ptr<WidevineContext> context_;
};
