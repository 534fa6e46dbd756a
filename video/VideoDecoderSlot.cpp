/*
 * Keeps the single video decoder for the ContextSlot's CDM: create builds one bound to a key id's
 * decrypter (or to none when unbound) and configures it, and clear destroys it. Destroying a
 * decoder drains its pending pictures and deinitializes the CDM's decoder.
 */
#include "video/VideoDecoderSlot.h"

#include "base/Log.h"
#include "decrypt/ContextSlot.h"
#include "decrypt/WidevineDecrypter.h"
#include "video/WidevineVideoDecoder.h"

VideoDecoderSlot::VideoDecoderSlot(const ContextSlot& context) : context_(context) {}

VideoDecoderSlot::~VideoDecoderSlot() = default;

bool VideoDecoderSlot::create(const Bytes& keyId,
                              int codec,
                              int width,
                              int height,
                              const Bytes& extraData,
                              bool unbound) {
    const WidevineContext* context = context_.get();
    WidevineDecrypter* decrypter = unbound ? nullptr : context_.findDecrypter(keyId);
    if (context == nullptr || (!unbound && decrypter == nullptr)) {
        logging::out("Error while initializing video decoder");
        return false;
    }
    // The old decoder drains and deinitializes the CDM's decoder before the replacement is built
    // and configured.
    decoder_.reset();
    decoder_ = std::make_unique<WidevineVideoDecoder>(context->client(), decrypter);
    return decoder_->init(width, height, extraData, codec);
}

void VideoDecoderSlot::clear() {
    decoder_.reset();
}
