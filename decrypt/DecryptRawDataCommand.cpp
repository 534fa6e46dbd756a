#include "decrypt/DecryptRawDataCommand.h"

#include <optional>
#include <utility>

#include "common/Log.h"
#include "decrypt/EncryptedSample.h"
#include "decrypt/WidevineDecrypter.h"

DecryptRawDataCommand::DecryptRawDataCommand(const ContextSlot& contexts,
                                             RegionView audioBuffer,
                                             wire::ReplySink& replies)
    : contexts_(contexts), audioBuffer_(audioBuffer), replies_(replies) {}

void DecryptRawDataCommand::handle(uint16_t requestId, wire::DecryptRawDataRequest& request) {
    WidevineDecrypter* decrypter = contexts_.findDecrypter(request.defaultKid);
    if (decrypter == nullptr) {
        logging::err("Error while finding decrypter to decrypt raw data");
        return;
    }
    wire::DecryptRawDataReply reply;
    // At most 255: the count came in as a u8.
    reply.packetCount = static_cast<uint8_t>(request.packets.size());
    // Packets lie back to back from the start of the region; 64-bit, so the
    // sum of 255 sizes cannot wrap.
    uint64_t offset = 0;
    for (wire::PacketInfo& packet : request.packets) {
        const wire::SampleResult result{packet.size, packet.pts};
        const std::optional<EncryptedSample> sample = EncryptedSample::make(
            audioBuffer_, offset, std::move(packet), EncryptedSample::Coverage::kWhole);
        if (!sample || !decrypter->decrypt(*sample)) {
            logging::err("Error while decrypting!");
            reply.results.emplace_back();
            break;
        }
        reply.results.emplace_back(result);
        offset += result.size;
    }
    replies_.reply(requestId, reply);
}
