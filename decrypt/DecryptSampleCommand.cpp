#include "decrypt/DecryptSampleCommand.h"

#include <optional>
#include <utility>

#include "common/Log.h"
#include "decrypt/EncryptedSample.h"
#include "decrypt/WidevineDecrypter.h"

DecryptSampleCommand::DecryptSampleCommand(const ContextSlot& contexts,
                                           RegionView audioBuffer,
                                           wire::ReplySink& replies)
    : contexts_(contexts), audioBuffer_(audioBuffer), replies_(replies) {}

void DecryptSampleCommand::handle(uint16_t requestId, wire::DecryptSampleRequest& request) {
    WidevineDecrypter* decrypter = contexts_.findDecrypter(request.defaultKid);
    if (decrypter == nullptr) {
        logging::err("Error while finding decrypter to decrypt raw data");
        return;
    }
    const wire::SampleResult result{request.sample.size, request.sample.pts};
    const std::optional<EncryptedSample> sample = EncryptedSample::make(
        audioBuffer_, 0, std::move(request.sample), EncryptedSample::Coverage::kWhole);
    wire::DecryptSampleReply reply;
    if (sample && decrypter->decrypt(*sample)) {
        reply.result = result;
    } else {
        logging::err("Error while decrypting!");
    }
    replies_.reply(requestId, reply);
}
