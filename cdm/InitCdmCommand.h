#pragma once

#include <cstdint>
#include <functional>

#include "base/ReplySink.h"
#include "base/RequestHandler.h"
#include "base/RunState.h"
#include "protocol/InitCdm.h"

// InitCdm: brings up the CDM, replacing one brought up before; a failed
// bring-up ends the daemon.
class InitCdmCommand final : public RequestHandler<wire::InitCdmRequest> {
public:
    // bringUp replaces the CDM objects with new ones and tells whether the CDM is up.
    InitCdmCommand(std::function<bool()> bringUp, RunState& state, ReplySink& replies);

    void handle(uint16_t requestId, wire::InitCdmRequest& request) override;

private:
    std::function<bool()> bringUp_;
    RunState& state_;
    ReplySink& replies_;
};
