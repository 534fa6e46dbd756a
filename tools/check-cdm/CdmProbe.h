#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cdm/InterfaceTryOrder.h"

namespace checkcdm {

// The interface versions the daemon offers, in the order it tries them.
constexpr auto kDaemonInterfaceOrder = cdm::versionsOf(cdm::InterfaceTryOrder{});

struct InterfaceAnswer {
    int version = 0;
    bool accepted = false;
};

struct ProbeResult {
    bool finished = false;  // every step ran; otherwise failure says why
    std::string failure;    // "crashed while loading: signal 11 (...) in ..."
    bool haveVersion = false;
    std::string cdmVersion;
    std::vector<InterfaceAnswer> interfaces;
};

// Loads the library in a child process and drives it as the daemon would
// at start-up: InitializeCdmModule_4, GetCdmVersion, CreateCdmInstance for
// each version (each accepted instance Destroy()ed at once), then
// DeinitializeCdmModule. A crash, an exit or a hang of the child (killed
// after timeout) is reported, with the step it happened in.
ProbeResult probeCdm(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace checkcdm
