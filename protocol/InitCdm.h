#pragma once

#include "protocol/Message.h"

namespace wire {

// InitCdm: brings up the CDM; answered only when it came up.
using InitCdmRequest = EmptyRequest<Command::kInitCdm>;
using InitCdmReply = EmptyReply;

}  // namespace wire
