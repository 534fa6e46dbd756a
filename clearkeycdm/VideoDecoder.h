#pragma once

#include <cstdint>
#include <memory>

#include "cdm/ContentDecryptionModule.h"
#include "clearkeycdm/CdmHost.h"
#include "clearkeycdm/MediaInput.h"

// Decodes clear compressed frames into host buffers. The engine decrypts
// first and hands the clear frame over, so an implementation never sees keys.
class VideoDecoder {
public:
    virtual ~VideoDecoder() = default;

    virtual cdm::Status initialize(const VideoConfig& config) = 0;
    // `frame` null with `size` 0 asks for a frame still held back (end of stream).
    virtual cdm::Status decode(const uint8_t* frame,
                               uint32_t size,
                               int64_t timestamp,
                               CdmHost& host,
                               cdm::VideoFrame* output) = 0;
    virtual void reset() = 0;
    virtual void deinitialize() = 0;
};

// The decoder this build has, or null when it has none (video calls then fail).
std::unique_ptr<VideoDecoder> createVideoDecoder();
