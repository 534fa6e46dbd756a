#pragma once

#include <cstdint>
#include <vector>

#include "daemon/CommandHandlers.h"

class WidevineDaemon;

// InitVideoDecoder, DecodeVideo, DrainVideo and ResetVideoDecoder.
void handleInitVideoDecoder(WidevineDaemon& daemon,
                            uint16_t requestId,
                            const Bytes& defaultKid,
                            uint8_t codec,
                            uint16_t width,
                            uint16_t height,
                            const Bytes& extraData);
void handleDecodeVideo(WidevineDaemon& daemon,
                       uint16_t requestId,
                       uint8_t* videoInput,
                       uint32_t frameSize,
                       int64_t pts,
                       const Bytes& iv,
                       uint16_t subsampleCount,
                       const std::vector<uint32_t>& clearBytes,
                       const std::vector<uint32_t>& cryptoBytes);
void handleDrainVideo(WidevineDaemon& daemon, uint16_t requestId);
void handleResetVideoDecoder(WidevineDaemon& daemon, uint16_t requestId);
