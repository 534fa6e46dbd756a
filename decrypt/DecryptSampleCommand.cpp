/*
 * Decrypts the single sample of a DecryptSample request at offset 0 of the audio buffer, and
 * replies with its size and pts, or with none.
 */
#include "decrypt/DecryptSampleCommand.h"

#include <utility>

#include "decrypt/SampleProtection.h"

DecryptSampleCommand::DecryptSampleCommand(const AudioBufferDecrypter& audio,
                                           const ClientFeatures& features,
                                           ReplySink& replies)
    : audio_(audio), features_(features), replies_(replies) {}

void DecryptSampleCommand::handle(uint16_t requestId, wire::DecryptSampleRequest& request) {
    // When no decrypter matches, the request gets no reply.
    WidevineDecrypter* decrypter = audio_.find(request.defaultKid);
    if (decrypter == nullptr) {
        return;
    }
    // Asks for exactly one protection entry; when there is none, the default outcome of
    // kDecryptError stands.
    std::optional<std::vector<wire::SampleEncryption>> protection =
        sampleProtection(std::move(request.encryptions), 1, features_);
    AudioBufferDecrypter::Outcome outcome{std::nullopt, wire::CdmStatus::kDecryptError};
    if (protection) {
        outcome = audio_.decrypt(*decrypter, 0, std::move(request.sample),
                                 std::move(protection->front()));
    }
    wire::DecryptSampleReply reply;
    reply.result = outcome.result;
    // Clients that never said hello get the reply without a status.
    if (features_.saidHello()) {
        reply.why = outcome.why;
    }
    replies_.reply(requestId, reply);
}
