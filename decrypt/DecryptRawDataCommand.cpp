/*
 * Decrypts the packets of a DecryptRawData request, which lie one after another in the audio
 * buffer. It stops at the first packet that fails and replies with one result per packet tried.
 */
#include "decrypt/DecryptRawDataCommand.h"

#include <utility>

#include "decrypt/SampleProtection.h"

DecryptRawDataCommand::DecryptRawDataCommand(const AudioBufferDecrypter& audio,
                                             const ClientFeatures& features,
                                             ReplySink& replies)
    : audio_(audio), features_(features), replies_(replies) {}

void DecryptRawDataCommand::handle(uint16_t requestId, wire::DecryptRawDataRequest& request) {
    // When no decrypter matches, no reply is sent at all.
    WidevineDecrypter* decrypter = audio_.find(request.defaultKid);
    if (decrypter == nullptr) {
        return;
    }
    wire::DecryptRawDataReply reply;
    // At most 255: the count came in as a u8.
    reply.packetCount = static_cast<uint8_t>(request.packets.size());
    // There is one protection entry per packet, or none when the encryptions cannot be matched to
    // the packets. In that case the first packet fails with kDecryptError.
    std::optional<std::vector<wire::SampleEncryption>> protection =
        sampleProtection(std::move(request.encryptions), request.packets.size(), features_);
    // Packets lie back to back from the start of the region; 64-bit, so the
    // sum of 255 sizes cannot wrap.
    uint64_t offset = 0;
    for (size_t i = 0; i < request.packets.size(); ++i) {
        wire::PacketInfo& packet = request.packets[i];
        // Saved before the packet is moved into decrypt, because the offset needs it afterwards.
        const uint32_t size = packet.size;
        AudioBufferDecrypter::Outcome outcome{std::nullopt, wire::CdmStatus::kDecryptError};
        if (protection) {
            outcome =
                audio_.decrypt(*decrypter, offset, std::move(packet), std::move((*protection)[i]));
        }
        // The failing packet's empty result is still sent. With three packets where the second
        // fails, the results are one result and then none.
        reply.results.push_back(outcome.result);
        if (!outcome.result) {
            // Only a client that said hello gets the reason.
            if (features_.saidHello()) {
                reply.why = outcome.why;
            }
            break;
        }
        offset += size;
    }
    replies_.reply(requestId, reply);
}
