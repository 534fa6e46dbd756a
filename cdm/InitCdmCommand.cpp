#include "cdm/InitCdmCommand.h"

#include "common/Log.h"
#include "daemon/WidevineDaemon.h"

void handleInitCdm(WidevineDaemon& daemon, uint16_t /*requestId*/) {
    // No CDM library can be loaded yet: the bring-up fails as for a missing library.
    logging::out("Error: Could not initialize drm library!");
    logging::err("Couldn't initiailize widevine lib");
    daemon.clearInitialized();
    daemon.stopRunning();
}
