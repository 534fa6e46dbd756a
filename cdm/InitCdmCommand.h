#pragma once

#include <cstdint>
#include <functional>

#include "common/RunState.h"
#include "wire/InitCdm.h"
#include "wire/ReplySink.h"
#include "wire/RequestHandler.h"

// InitCdm: brings up the CDM, replacing one brought up before; a failed
// bring-up ends the daemon.
class InitCdmCommand final : public wire::RequestHandler<wire::InitCdmRequest> {
public:
    // bringUp replaces the CDM objects with new ones and tells whether the CDM is up.
    InitCdmCommand(std::function<bool()> bringUp, RunState& state, wire::ReplySink& replies);

    void handle(uint16_t requestId, wire::InitCdmRequest& request) override;

private:
    std::function<bool()> bringUp_;
    RunState& state_;
    wire::ReplySink& replies_;
};
