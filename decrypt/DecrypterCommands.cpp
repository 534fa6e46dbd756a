#include "decrypt/DecrypterCommands.h"

#include "common/Log.h"
#include "daemon/WidevineDaemon.h"
#include "wire/ByteWriter.h"

// Until a CDM is brought up there is no decrypter registry: nothing can be
// created, found or asked about a key.

void handleInitDecrypter(WidevineDaemon& daemon,
                         uint16_t /*requestId*/,
                         const Bytes& defaultKid,
                         const Bytes& pssh) {
    logging::out("ReceivedInitDecrypter | DefaultKID Size: ", defaultKid.size(),
                 " PSSH Size: ", pssh.size());
    if (pssh.empty()) {
        logging::err("PSSH mustn't be empty!");
        daemon.stopRunning();
        return;
    }
    logging::err("Fatal error: Could not create decrypter for this defkid");
}

void handleLicense(WidevineDaemon& /*daemon*/,
                   uint16_t /*requestId*/,
                   const Bytes& /*defaultKid*/,
                   const Bytes& /*license*/) {
    logging::err("Error while finding decrypter!");
}

void handleCheckKeys(WidevineDaemon& daemon, uint16_t requestId, const std::vector<Bytes>& keyIds) {
    std::vector<uint8_t> reply;
    wire::ByteWriter writer(reply);
    writer.u16(requestId);
    for (const Bytes& keyId : keyIds) {
        // Key ids came in as bytes16, so they always fit one going out.
        writer.bytes16(keyId);
        writer.u8(0);
    }
    daemon.sendReply(reply);
}
