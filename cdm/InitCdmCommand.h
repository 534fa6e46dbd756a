#pragma once

#include <cstdint>

class WidevineDaemon;

// InitCdm: brings up the CDM; a failed bring-up ends the daemon.
void handleInitCdm(WidevineDaemon& daemon, uint16_t requestId);
