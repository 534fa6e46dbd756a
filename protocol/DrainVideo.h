#pragma once

#include "protocol/FrameReply.h"
#include "protocol/Message.h"

namespace wire {

// DrainVideo: asks for a picture the decoder still holds at the end of a stream.
using DrainVideoRequest = EmptyRequest<Command::kDrainVideo>;
using DrainVideoReply = FrameReply;

}  // namespace wire
