#include "clearkeycdm/FfmpegVideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "clearkeycdm/DebugLog.h"
#include "protocol/AvcDecoderConfig.h"

namespace {

// Parameter sets are tens of bytes; this only keeps sizes far from INT_MAX.
constexpr uint32_t kMaxExtraDataSize = 1024 * 1024;
// Moves FFmpeg's messages about this decoder below every log level, so that
// corrupt input does not fill the host's standard error; CLEARKEY_CDM_DEBUG=1
// keeps them.
constexpr int kQuietLogOffset = 100;
// A packet refused again and again: more than a superframe's pictures or
// parts would explain. FFmpeg's contract says it never happens.
constexpr int kMaxSendTries = 64;

bool isVp9Profile(cdm::VideoCodecProfile profile) {
    return profile >= cdm::kVP9Profile0 && profile <= cdm::kVP9Profile3;
}

bool debugging() {
    const char* setting = std::getenv("CLEARKEY_CDM_DEBUG");
    return setting && std::strcmp(setting, "1") == 0;
}

// Rows of `width` bytes; a wider destination gets its last byte repeated.
void copyPlane(const uint8_t* from,
               int fromStride,
               uint32_t width,
               uint32_t rows,
               uint8_t* to,
               uint32_t toStride) {
    for (uint32_t row = 0; row < rows; ++row) {
        const uint8_t* source = from + static_cast<ptrdiff_t>(row) * fromStride;
        uint8_t* target = to + static_cast<size_t>(row) * toStride;
        std::memcpy(target, source, width);
        if (toStride > width) {
            std::memset(target + width, source[width - 1], toStride - width);
        }
    }
}

}  // namespace

void FfmpegVideoDecoder::ContextDeleter::operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
}

void FfmpegVideoDecoder::FrameDeleter::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}

void FfmpegVideoDecoder::PacketDeleter::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}

FfmpegVideoDecoder::FfmpegVideoDecoder(unsigned threads) : threads_(threads) {}
FfmpegVideoDecoder::~FfmpegVideoDecoder() = default;

cdm::Status FfmpegVideoDecoder::initialize(const VideoConfig& config) {
    context_.reset();
    pending_.clear();
    draining_ = false;
    const bool vp9 = config.codec == cdm::kCodecVp9;
    if ((config.codec != cdm::kCodecH264 && !vp9) || (vp9 && !isVp9Profile(config.profile)) ||
        (!config.extraData && config.extraDataSize > 0) ||
        config.extraDataSize > kMaxExtraDataSize) {
        return cdm::kInitializationError;
    }

    // VP9 frame headers carry all the decoder needs; its vpcC record stays out.
    std::vector<uint8_t> extraData;
    if (!vp9) {
        extraData.assign(config.extraData, config.extraData + config.extraDataSize);
    }
    if (!extraData.empty() && extraData[0] == 1) {
        std::optional<std::vector<uint8_t>> annexB =
            widevine::annexBParameterSets(extraData.data(), extraData.size());
        if (!annexB) {
            return cdm::kInitializationError;
        }
        extraData = std::move(*annexB);
    }

    const AVCodec* codec = avcodec_find_decoder(vp9 ? AV_CODEC_ID_VP9 : AV_CODEC_ID_H264);
    if (!codec) {
        return cdm::kInitializationError;
    }
    std::unique_ptr<AVCodecContext, ContextDeleter> context(avcodec_alloc_context3(codec));
    if (!context) {
        return cdm::kInitializationError;
    }
    context->thread_count = static_cast<int>(threads_);
    context->thread_type = FF_THREAD_FRAME;
    context->log_level_offset = debugging() ? 0 : kQuietLogOffset;
    if (!extraData.empty()) {
        // FFmpeg's bit readers may read past the end: zeroed padding.
        context->extradata =
            static_cast<uint8_t*>(av_mallocz(extraData.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!context->extradata) {
            return cdm::kInitializationError;
        }
        std::memcpy(context->extradata, extraData.data(), extraData.size());
        context->extradata_size = static_cast<int>(extraData.size());
    }
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        debugLog("the %s decoder did not open", codec->name);
        return cdm::kInitializationError;
    }
    if (!packet_) {
        packet_.reset(av_packet_alloc());
    }
    if (!frame_) {
        frame_.reset(av_frame_alloc());
    }
    if (!packet_ || !frame_) {
        return cdm::kInitializationError;
    }
    context_ = std::move(context);
    return cdm::kSuccess;
}

void FfmpegVideoDecoder::reset() {
    pending_.clear();
    draining_ = false;
    if (context_) {
        avcodec_flush_buffers(context_.get());
    }
}

cdm::Status FfmpegVideoDecoder::decode(const uint8_t* frame,
                                       uint32_t size,
                                       int64_t timestamp,
                                       CdmHost& host,
                                       cdm::VideoFrame* output,
                                       DecodedPicture& picture) {
    if (!context_ || !output) {
        return cdm::kDecodeError;
    }
    if (frame) {
        // New data in the middle of a drain: the host gave up on the rest.
        if (draining_) {
            reset();
        }
        if (size > 0 && !send(frame, size, timestamp)) {
            return cdm::kDecodeError;
        }
    } else if (!draining_) {
        if (!send(nullptr, 0, 0)) {
            return cdm::kDecodeError;
        }
        draining_ = true;
    }
    const cdm::Status status = receive();
    if (status != cdm::kSuccess) {
        return status;
    }
    const cdm::Status delivered = deliver(host, output, picture);
    av_frame_unref(frame_.get());
    return delivered;
}

bool FfmpegVideoDecoder::send(const uint8_t* data, uint32_t size, int64_t timestamp) {
    AVPacket* packet = nullptr;
    if (data) {
        av_packet_unref(packet_.get());  // in case an exception left one behind
        if (size > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE ||
            av_new_packet(packet_.get(), size) < 0) {
            return false;
        }
        std::memcpy(packet_->data, data, size);
        packet_->pts = timestamp;
        packet = packet_.get();
    }
    // Pictures not yet taken block the next packet; they wait in pending_.
    // So may the rest of a VP9 superframe the decoder has split: with frame
    // threads, taking a picture may then find none yet but feed it on, and
    // the packet is sent again (FFmpeg then takes it).
    int result;
    for (int tries = 0; (result = avcodec_send_packet(context_.get(), packet)) == AVERROR(EAGAIN) &&
                        tries < kMaxSendTries;
         ++tries) {
        FramePtr early(av_frame_alloc());
        if (!early) {
            break;
        }
        const int taken = avcodec_receive_frame(context_.get(), early.get());
        if (taken == 0) {
            pending_.push_back(std::move(early));
        } else if (taken != AVERROR(EAGAIN)) {
            break;
        }
    }
    av_packet_unref(packet_.get());
    if (result < 0) {
        debugLog("the %s decoder refused a frame (%d)", context_->codec->name, result);
    }
    return result >= 0;
}

cdm::Status FfmpegVideoDecoder::receive() {
    if (!pending_.empty()) {
        av_frame_move_ref(frame_.get(), pending_.front().get());
        pending_.pop_front();
        return cdm::kSuccess;
    }
    const int result = avcodec_receive_frame(context_.get(), frame_.get());
    if (result == 0) {
        return cdm::kSuccess;
    }
    if (result == AVERROR_EOF) {
        // Drained; flushing makes the decoder take a new stream without a
        // new initialisation.
        avcodec_flush_buffers(context_.get());
        draining_ = false;
        return cdm::kNeedMoreData;
    }
    return result == AVERROR(EAGAIN) ? cdm::kNeedMoreData : cdm::kDecodeError;
}

cdm::Status FfmpegVideoDecoder::deliver(CdmHost& host,
                                        cdm::VideoFrame* output,
                                        DecodedPicture& picture) {
    const AVFrame& decoded = *frame_;
    if ((decoded.format != AV_PIX_FMT_YUV420P && decoded.format != AV_PIX_FMT_YUVJ420P) ||
        decoded.width <= 0 || decoded.height <= 0) {
        debugLog("a decoded picture is not 8-bit 4:2:0 (format %d)", decoded.format);
        return cdm::kDecodeError;
    }
    const auto width = static_cast<uint32_t>(decoded.width);
    const auto height = static_cast<uint32_t>(decoded.height);
    const uint32_t stride = width + (width & 1);
    const uint32_t chromaStride = stride / 2;
    const uint32_t chromaHeight = (height + 1) / 2;
    const uint64_t lumaSize = uint64_t{stride} * height;
    const uint64_t chromaSize = uint64_t{chromaStride} * chromaHeight;
    const uint64_t total = lumaSize + 2 * chromaSize;
    if (total > UINT32_MAX) {
        return cdm::kDecodeError;
    }

    cdm::Buffer* buffer = host.allocate(static_cast<uint32_t>(total));
    if (!buffer) {
        return cdm::kDecodeError;
    }
    uint8_t* out = buffer->Data();
    // A buffer we do not hand back is ours to release.
    if (buffer->Capacity() < total || !out) {
        buffer->Destroy();
        return cdm::kDecodeError;
    }
    copyPlane(decoded.data[0], decoded.linesize[0], width, height, out, stride);
    copyPlane(decoded.data[1], decoded.linesize[1], chromaStride, chromaHeight, out + lumaSize,
              chromaStride);
    copyPlane(decoded.data[2], decoded.linesize[2], chromaStride, chromaHeight,
              out + lumaSize + chromaSize, chromaStride);
    buffer->SetSize(static_cast<uint32_t>(total));

    picture.size = cdm::Size{decoded.width, decoded.height};
    picture.strides[cdm::VideoFrame::kYPlane] = stride;
    picture.strides[cdm::VideoFrame::kUPlane] = chromaStride;
    picture.strides[cdm::VideoFrame::kVPlane] = chromaStride;
    picture.offsets[cdm::VideoFrame::kYPlane] = 0;
    picture.offsets[cdm::VideoFrame::kUPlane] = static_cast<uint32_t>(lumaSize);
    picture.offsets[cdm::VideoFrame::kVPlane] = static_cast<uint32_t>(lumaSize + chromaSize);
    // The pts of the frame that carried the picture, through reordering.
    picture.timestamp = decoded.pts != AV_NOPTS_VALUE ? decoded.pts
                        : decoded.best_effort_timestamp != AV_NOPTS_VALUE
                            ? decoded.best_effort_timestamp
                            : 0;
    picture.bufferSize = static_cast<uint32_t>(total);

    output->SetFormat(cdm::kI420);
    output->SetSize(picture.size);
    for (const auto plane :
         {cdm::VideoFrame::kYPlane, cdm::VideoFrame::kUPlane, cdm::VideoFrame::kVPlane}) {
        output->SetPlaneOffset(plane, picture.offsets[plane]);
        output->SetStride(plane, picture.strides[plane]);
    }
    output->SetTimestamp(picture.timestamp);
    output->SetFrameBuffer(buffer);
    return cdm::kSuccess;
}
