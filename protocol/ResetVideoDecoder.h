#pragma once

#include "protocol/Message.h"

namespace wire {

// ResetVideoDecoder: drops the pictures the decoder holds; answered only when there is a decoder.
using ResetVideoDecoderRequest = EmptyRequest<Command::kResetVideoDecoder>;
using ResetVideoDecoderReply = EmptyReply;

}  // namespace wire
