/*
 * Answers CheckKeys with one entry per key id asked, in request order. A key id with no matching
 * decrypter is reported as not usable rather than left out.
 */
#include "decrypt/CheckKeysCommand.h"

#include "decrypt/WidevineDecrypter.h"

CheckKeysCommand::CheckKeysCommand(const ContextSlot& contexts, ReplySink& replies)
    : contexts_(contexts), replies_(replies) {}

void CheckKeysCommand::handle(uint16_t requestId, wire::CheckKeysRequest& request) {
    wire::CheckKeysReply reply;
    reply.keys.reserve(request.keyIds.size());
    // The key ids are moved into the reply, which leaves the request's list hollow afterwards.
    for (Bytes& keyId : request.keyIds) {
        const WidevineDecrypter* decrypter = contexts_.findDecrypter(keyId);
        const bool usable = decrypter != nullptr && decrypter->isKeyUsable(keyId);
        // Key ids came in as bytes16, so they always fit one going out.
        reply.keys.push_back({std::move(keyId), usable});
    }
    replies_.reply(requestId, reply);
}
