#include "decrypt/DecryptSampleCommand.h"

#include <utility>

DecryptSampleCommand::DecryptSampleCommand(const AudioBufferDecrypter& audio,
                                           wire::ReplySink& replies)
    : audio_(audio), replies_(replies) {}

void DecryptSampleCommand::handle(uint16_t requestId, wire::DecryptSampleRequest& request) {
    WidevineDecrypter* decrypter = audio_.find(request.defaultKid);
    if (decrypter == nullptr) {
        return;
    }
    replies_.reply(requestId, wire::DecryptSampleReply{
                                  audio_.decrypt(*decrypter, 0, std::move(request.sample))});
}
