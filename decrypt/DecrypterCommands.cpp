#include "decrypt/DecrypterCommands.h"

#include "common/Log.h"
#include "daemon/WidevineDaemon.h"
#include "decrypt/WidevineContext.h"
#include "decrypt/WidevineDecrypter.h"
#include "wire/ByteWriter.h"

void handleInitDecrypter(WidevineDaemon& daemon,
                         uint16_t requestId,
                         const Bytes& defaultKid,
                         const Bytes& pssh) {
    logging::out("ReceivedInitDecrypter | DefaultKID Size: ", defaultKid.size(),
                 " PSSH Size: ", pssh.size());
    if (pssh.empty()) {
        logging::err("PSSH mustn't be empty!");
        daemon.stopRunning();
        return;
    }
    // One decrypter per default key id: a repeated request is not answered.
    if (findDecrypter(daemon.context(), defaultKid) != nullptr) {
        return;
    }
    WidevineContext* context = daemon.context();
    WidevineDecrypter* decrypter =
        context != nullptr ? context->createDecrypter(defaultKid, pssh) : nullptr;
    if (decrypter == nullptr) {
        logging::err("Fatal error: Could not create decrypter for this defkid");
        return;
    }
    std::vector<uint8_t> reply;
    wire::ByteWriter writer(reply);
    writer.u16(requestId);
    // Both fit: the key id came in as a bytes16, the challenge was checked when it arrived.
    writer.bytes16(defaultKid);
    writer.bytes16(decrypter->challenge());
    daemon.sendReply(reply);
}

void handleLicense(WidevineDaemon& daemon,
                   uint16_t /*requestId*/,
                   const Bytes& defaultKid,
                   const Bytes& license) {
    WidevineDecrypter* decrypter = findDecrypter(daemon.context(), defaultKid);
    if (decrypter == nullptr) {
        logging::err("Error while finding decrypter!");
        return;
    }
    decrypter->updateSession(license);
    // Only for the CDM's benefit: the client asks with CheckKeys whether the license took.
    decrypter->probeDecrypt();
}

void handleCheckKeys(WidevineDaemon& daemon, uint16_t requestId, const std::vector<Bytes>& keyIds) {
    std::vector<uint8_t> reply;
    wire::ByteWriter writer(reply);
    writer.u16(requestId);
    for (const Bytes& keyId : keyIds) {
        // Key ids came in as bytes16, so they always fit one going out.
        writer.bytes16(keyId);
        const WidevineDecrypter* decrypter = findDecrypter(daemon.context(), keyId);
        writer.u8(decrypter != nullptr && decrypter->isKeyUsable(keyId) ? 1 : 0);
    }
    daemon.sendReply(reply);
}
