#include "video/DrainVideoCommand.h"

#include "common/Log.h"
#include "video/FrameReport.h"
#include "video/WidevineVideoDecoder.h"

DrainVideoCommand::DrainVideoCommand(VideoDecoderSlot& decoders, wire::ReplySink& replies)
    : decoders_(decoders), replies_(replies) {}

void DrainVideoCommand::handle(uint16_t requestId, wire::DrainVideoRequest& /*request*/) {
    WidevineVideoDecoder* decoder = decoders_.get();
    SableVideoFrame picture;
    wire::DrainVideoReply reply;
    if (decoder == nullptr) {
        logging::out("WidevineDaemon: Drain NOT SUCCESSFUL (no decoder)");
    } else if (decoder->drainFrame(picture)) {
        logging::out("WidevineDaemon: Drain SUCCESSFUL");
        reply.frame = frameReport(picture);
    } else {
        logging::out("WidevineDaemon: Drain NOT SUCCESSFUL (no frame)");
    }
    replies_.reply(requestId, reply);
}
