#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "clearkeycdm/VideoDecoder.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// H.264 or VP9 through FFmpeg's software decoders, on one thread unless
// asked for more. Frame threads decode the same pictures, each one frame
// later per thread added, whatever the timing: the output never depends on it.
//
// H.264 frames arrive start-code prefixed (Annex B); extra data may be Annex B
// parameter sets or an avcC record, which is rewritten as Annex B since FFmpeg
// would otherwise expect length-prefixed frames.
//
// VP9 frames arrive as stored, a superframe whole (FFmpeg splits it); the
// configuration must name a VP9 profile. Extra data (a vpcC record) is not
// needed: every frame header says what the decoder needs.
//
// A picture goes to the host as I420, the planes back to back in one buffer
// (w x h the picture, S = w rounded up to even, ch = (h + 1) / 2):
//
//   Y  offset 0                  stride S      h rows
//   U  offset S*h                stride S/2    ch rows
//   V  offset S*h + (S/2)*ch     stride S/2    ch rows
//
// S is even so that S/2 is exactly the chroma width (w + 1) / 2, and a client
// that only knows the Y stride can derive the rest. For an odd width the Y
// column past the picture repeats its last pixel.
class FfmpegVideoDecoder final : public VideoDecoder {
public:
    explicit FfmpegVideoDecoder(unsigned threads = 1);
    ~FfmpegVideoDecoder() override;
    FfmpegVideoDecoder(const FfmpegVideoDecoder&) = delete;
    FfmpegVideoDecoder& operator=(const FfmpegVideoDecoder&) = delete;

    cdm::Status initialize(const VideoConfig& config) override;
    cdm::Status decode(const uint8_t* frame,
                       uint32_t size,
                       int64_t timestamp,
                       CdmHost& host,
                       cdm::VideoFrame* output,
                       DecodedPicture& picture) override;
    void reset() override;

private:
    struct ContextDeleter {
        void operator()(AVCodecContext* context) const;
    };
    struct FrameDeleter {
        void operator()(AVFrame* frame) const;
    };
    struct PacketDeleter {
        void operator()(AVPacket* packet) const;
    };
    using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

    // Null `data` starts the drain.
    bool send(const uint8_t* data, uint32_t size, int64_t timestamp);
    // The next picture into frame_: kSuccess, kNeedMoreData or kDecodeError.
    cdm::Status receive();
    cdm::Status deliver(CdmHost& host, cdm::VideoFrame* output, DecodedPicture& picture);

    unsigned threads_;
    std::unique_ptr<AVCodecContext, ContextDeleter> context_;
    std::unique_ptr<AVPacket, PacketDeleter> packet_;
    FramePtr frame_;
    // Pictures taken out early because a frame gave more than one.
    std::deque<FramePtr> pending_;
    // Between the end-of-stream packet and the decoder's last picture.
    bool draining_ = false;
};
