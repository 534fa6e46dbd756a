/*
 * Handles an InitCdm request by running the bring-up callback, then either sends an empty reply or
 * marks the run state as failed.
 */
#include "cdm/InitCdmCommand.h"

#include <utility>

#include "base/Log.h"

InitCdmCommand::InitCdmCommand(std::function<bool()> bringUp, RunState& state, ReplySink& replies)
    : bringUp_(std::move(bringUp)), state_(state), replies_(replies) {}

void InitCdmCommand::handle(uint16_t requestId, wire::InitCdmRequest& /*request*/) {
    if (!bringUp_()) {
        logging::err("Couldn't initiailize widevine lib");
        // On failure no reply is sent for this request.
        state_.fail();
        return;
    }
    replies_.reply(requestId, wire::InitCdmReply{});
}
