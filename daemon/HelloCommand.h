#pragma once

#include <cstdint>

#include "base/ClientFeatures.h"
#include "base/ReplySink.h"
#include "base/RequestHandler.h"
#include "cdm/CdmTimers.h"
#include "decrypt/ContextSlot.h"
#include "protocol/Hello.h"

// Hello: the client speaks the later revisions. From then on the CDM's
// timers run and its later session messages are queued for NextMessage;
// before, timers are ignored and messages only replace the challenge, as
// they always did. Answered with the revision both sides speak and the CDM
// in use.
class HelloCommand final : public RequestHandler<wire::HelloRequest> {
public:
    HelloCommand(media::CdmTimers& timers,
                 ClientFeatures& features,
                 const ContextSlot& contexts,
                 ReplySink& replies);

    void handle(uint16_t requestId, wire::HelloRequest& request) override;

private:
    media::CdmTimers& timers_;
    ClientFeatures& features_;
    const ContextSlot& contexts_;
    ReplySink& replies_;
};
