#include "cdm/InitCdmCommand.h"

#include <memory>

#include "common/Log.h"
#include "daemon/WidevineDaemon.h"
#include "decrypt/WidevineAdapterClient.h"
#include "decrypt/WidevineContext.h"
#include "wire/ByteWriter.h"
#include "wire/Protocol.h"

void handleInitCdm(WidevineDaemon& daemon, uint16_t requestId) {
    // The new context is built before the old one goes, so the old adapter's
    // teardown runs while the new instance exists.
    auto context = std::make_unique<WidevineContext>(daemon.cdmLibrary(), daemon.cdmProfile(),
                                                     daemon.videoOutput(),
                                                     static_cast<uint32_t>(wire::kVideoOutputSize));
    const bool ready = context->client()->isValid();
    daemon.setContext(std::move(context));

    if (!ready) {
        logging::err("Couldn't initiailize widevine lib");
        daemon.clearInitialized();
        daemon.stopRunning();
        return;
    }
    std::vector<uint8_t> reply;
    wire::ByteWriter(reply).u16(requestId);
    daemon.sendReply(reply);
}
