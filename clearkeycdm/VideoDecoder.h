#pragma once

#include <cstdint>
#include <memory>

#include "cdm/ContentDecryptionModule.h"
#include "clearkeycdm/CdmHost.h"
#include "clearkeycdm/MediaInput.h"

// What a picture handed to the host looked like, for the trace.
struct DecodedPicture {
    cdm::Size size{0, 0};
    uint32_t strides[cdm::VideoFrame::kMaxPlanes] = {};
    uint32_t offsets[cdm::VideoFrame::kMaxPlanes] = {};
    int64_t timestamp = 0;
    uint32_t bufferSize = 0;
};

// Decodes clear compressed frames into host buffers. The engine decrypts
// first and hands the clear frame over, so an implementation never sees keys.
// Deleting it closes the decoder.
class VideoDecoder {
public:
    virtual ~VideoDecoder() = default;

    virtual cdm::Status initialize(const VideoConfig& config) = 0;
    // `frame` null with `size` 0 asks for a frame still held back (end of
    // stream). On kSuccess `output` holds a picture and `picture` says how.
    virtual cdm::Status decode(const uint8_t* frame,
                               uint32_t size,
                               int64_t timestamp,
                               CdmHost& host,
                               cdm::VideoFrame* output,
                               DecodedPicture& picture) = 0;
    // Drops what is held back; the next frame starts afresh.
    virtual void reset() = 0;
};

// A decoder for `codec` on `threads` threads, not yet initialised; null when
// this build has none.
std::unique_ptr<VideoDecoder> createVideoDecoder(cdm::VideoCodec codec, unsigned threads);
