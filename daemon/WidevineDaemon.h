#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/ClientFeatures.h"
#include "base/ReplySink.h"
#include "base/RunState.h"
#include "cdm/CdmConfig.h"
#include "cdm/CdmPreload.h"
#include "cdm/CdmTimers.h"
#include "daemon/CdmWatch.h"
#include "daemon/SharedMemoryRegions.h"
#include "daemon/StopSignals.h"
#include "decrypt/ContextSlot.h"
#include "protocol/Protocol.h"
#include "socket/UnixSocket.h"
#include "video/VideoDecoderSlot.h"

// The daemon's one object: it owns the listening socket, the one client
// connection, the shared-memory regions and the CDM objects, wires the
// command handlers to them, and runs the main loop.
class WidevineDaemon : private ReplySink {
public:
    // Fixed in production; tests point them elsewhere.
    struct Settings {
        std::string socketPath = wire::kSocketPath;
        RegionNames regionNames;
        std::string cdmLibrary = "libwidevinecdm.so";
        // The CDM's files are this prefix followed directly by their names.
        std::string cdmProfile = "/var/lib/widevine/profile";
        // When given, waited on beside the client: a stop signal ends the daemon
        // through its normal shutdown, also while it waits for the client.
        StopSignals* stopSignals = nullptr;
        // Every CDM brought up gets it; the daemon keeps the defaults.
        media::CdmConfig cdmConfig;
        // What the CDM's timers take the time from.
        media::CdmTimers::Now timerClock = &media::CdmTimers::Clock::now;
        // Above 0: every call into the CDM is watched (CdmWatch).
        std::chrono::milliseconds cdmCallTimeout{0};
        // Open the CDM library while waiting for the client (CdmPreload).
        bool preloadCdm = false;
    };

    WidevineDaemon();
    // Start-up in full, including the wait for the client; initialized() tells the outcome.
    explicit WidevineDaemon(Settings settings);
    ~WidevineDaemon() override;
    WidevineDaemon(const WidevineDaemon&) = delete;
    WidevineDaemon& operator=(const WidevineDaemon&) = delete;

    bool initialized() const { return state_.initialized(); }
    bool running() const { return state_.running(); }

    // Serves the client until it leaves or a handler stops the daemon.
    void run();

private:
    bool construct(const std::string& socketPath, bool preloadCdm);
    // Until a client connects; false when a stop signal came first.
    bool awaitClient();
    // True, after logging it, when a stop signal is pending.
    bool stopRequested();
    // InitCdm: a new CDM with an empty registry; true when the CDM is up.
    bool bringUpCdm();
    // Every reply leaves through the client connection.
    void send(const Bytes& reply) override;
    // Calls TimerExpired for every CDM timer that is due.
    void fireDueTimers();

    // Declared first, so the mappings outlive everything that may point into them.
    SharedMemoryRegions regions_;
    RunState state_;
    std::unique_ptr<UnixSocket> socket_;
    std::shared_ptr<UnixSocket::Client> client_;
    std::string cdmLibrary_;
    std::string cdmProfile_;
    StopSignals* stopSignals_;
    std::chrono::milliseconds cdmCallTimeout_;
    // Before the contexts: it watches their calls to the end.
    std::unique_ptr<CdmWatch> watch_;
    std::unique_ptr<media::CdmPreload> preload_;
    media::CdmConfig cdmConfig_;
    // Before the contexts: every adapter they hold refers to it.
    media::CdmTimers timers_;
    ClientFeatures features_;
    ContextSlot contexts_;
    // After the contexts: the decoder uses a decrypter of the current context.
    VideoDecoderSlot decoders_{contexts_};
};
