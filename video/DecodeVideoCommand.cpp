#include "video/DecodeVideoCommand.h"

#include <optional>
#include <utility>

#include "common/Log.h"
#include "decrypt/EncryptedSample.h"
#include "video/FrameReport.h"
#include "video/WidevineVideoDecoder.h"

DecodeVideoCommand::DecodeVideoCommand(VideoDecoderSlot& decoders,
                                       RegionView videoInput,
                                       wire::ReplySink& replies)
    : decoders_(decoders), videoInput_(videoInput), replies_(replies) {}

void DecodeVideoCommand::handle(uint16_t requestId, wire::DecodeVideoRequest& request) {
    WidevineVideoDecoder* decoder = decoders_.get();
    if (decoder == nullptr) {
        logging::err("No video decoder found!");
        return;
    }
    // A frame larger than the video input region is not touched.
    if (const std::optional<EncryptedSample> frame = EncryptedSample::make(
            videoInput_, 0, std::move(request.frame), EncryptedSample::Coverage::kPrefix)) {
        decoder->decode(*frame);
    }
    wire::DecodeVideoReply reply;
    if (SableVideoFrame* picture = decoder->takeFrame()) {
        reply.frame = frameReport(*picture);
    }
    replies_.reply(requestId, reply);
}
