#pragma once

#include <memory>

#include "protocol/Bytes.h"

class ContextSlot;
class WidevineVideoDecoder;

// Where the one video decoder lives: replaced by each InitVideoDecoder,
// dropped before the CDM it decodes with is replaced.
class VideoDecoderSlot {
public:
    explicit VideoDecoderSlot(const ContextSlot& context);
    ~VideoDecoderSlot();
    VideoDecoderSlot(const VideoDecoderSlot&) = delete;
    VideoDecoderSlot& operator=(const VideoDecoderSlot&) = delete;

    // None before the first InitVideoDecoder that found its decrypter.
    WidevineVideoDecoder* get() const { return decoder_.get(); }

    // Replaces the decoder with one bound to the decrypter of this key id, and
    // configures it. Without such a decrypter the current decoder stays. The
    // new decoder stays too when the CDM refuses its configuration. An
    // unbound decoder needs no decrypter (only the CDM): its frames name
    // their key ids or are clear.
    bool create(const Bytes& keyId,
                int codec,
                int width,
                int height,
                const Bytes& extraData,
                bool unbound = false);

    // Drains and releases the CDM's decoder.
    void clear();

private:
    const ContextSlot& context_;
    std::unique_ptr<WidevineVideoDecoder> decoder_;
};
