#include "video/DecodeVideoCommand.h"

#include <optional>
#include <utility>

#include "base/Log.h"
#include "decrypt/EncryptedSample.h"
#include "decrypt/SampleProtection.h"
#include "video/FrameReport.h"
#include "video/WidevineVideoDecoder.h"

DecodeVideoCommand::DecodeVideoCommand(VideoDecoderSlot& decoders,
                                       RegionView videoInput,
                                       const ClientFeatures& features,
                                       ReplySink& replies)
    : decoders_(decoders), videoInput_(videoInput), features_(features), replies_(replies) {}

void DecodeVideoCommand::handle(uint16_t requestId, wire::DecodeVideoRequest& request) {
    WidevineVideoDecoder* decoder = decoders_.get();
    if (decoder == nullptr) {
        logging::err("No video decoder found!");
        return;
    }
    // A frame larger than the video input region is not touched.
    cdm::Status status = cdm::kDecryptError;
    bool refused = false;
    std::optional<std::vector<wire::SampleEncryption>> protection =
        sampleProtection(std::move(request.encryptions), 1, features_);
    std::optional<EncryptedSample> frame;
    if (protection) {
        frame = EncryptedSample::make(videoInput_, 0, std::move(request.frame),
                                      EncryptedSample::Coverage::kPrefix,
                                      std::move(protection->front()));
    }
    if (frame) {
        refused = schemeRefused(decoder->adapter(), *frame);
        if (!refused) {
            status = decoder->decode(*frame);
        }
    }
    wire::DecodeVideoReply reply;
    if (SableVideoFrame* picture = decoder->takeFrame()) {
        reply.frame = frameReport(*picture);
    } else if (refused) {
        reply.why = wire::CdmStatus::kSchemeRefused;
    } else if (features_.saidHello()) {
        reply.why = wire::cdmStatusOf(status == cdm::kSuccess ? cdm::kNeedMoreData : status);
    }
    replies_.reply(requestId, reply);
}
