#include "video/DrainVideoCommand.h"

#include "base/Log.h"
#include "video/FrameReport.h"
#include "video/WidevineVideoDecoder.h"

DrainVideoCommand::DrainVideoCommand(VideoDecoderSlot& decoders,
                                     const ClientFeatures& features,
                                     ReplySink& replies)
    : decoders_(decoders), features_(features), replies_(replies) {}

void DrainVideoCommand::handle(uint16_t requestId, wire::DrainVideoRequest& /*request*/) {
    WidevineVideoDecoder* decoder = decoders_.get();
    SableVideoFrame picture;
    wire::DrainVideoReply reply;
    cdm::Status status = cdm::kInitializationError;
    if (decoder == nullptr) {
        logging::out("WidevineDaemon: Drain NOT SUCCESSFUL (no decoder)");
    } else if ((status = decoder->drainFrame(picture)) == cdm::kSuccess) {
        logging::out("WidevineDaemon: Drain SUCCESSFUL");
        reply.frame = frameReport(picture);
    } else {
        logging::out("WidevineDaemon: Drain NOT SUCCESSFUL (no frame)");
    }
    if (!reply.frame && features_.saidHello()) {
        reply.why = wire::cdmStatusOf(status);
    }
    replies_.reply(requestId, reply);
}
