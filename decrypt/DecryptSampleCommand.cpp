#include "decrypt/DecryptSampleCommand.h"

#include <utility>

DecryptSampleCommand::DecryptSampleCommand(const AudioBufferDecrypter& audio,
                                           const ClientFeatures& features,
                                           ReplySink& replies)
    : audio_(audio), features_(features), replies_(replies) {}

void DecryptSampleCommand::handle(uint16_t requestId, wire::DecryptSampleRequest& request) {
    WidevineDecrypter* decrypter = audio_.find(request.defaultKid);
    if (decrypter == nullptr) {
        return;
    }
    AudioBufferDecrypter::Outcome outcome =
        audio_.decrypt(*decrypter, 0, std::move(request.sample));
    wire::DecryptSampleReply reply;
    reply.result = outcome.result;
    if (features_.saidHello()) {
        reply.why = outcome.why;
    }
    replies_.reply(requestId, reply);
}
