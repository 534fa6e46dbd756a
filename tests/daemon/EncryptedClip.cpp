/*
 * Builds the test clip with the ffmpeg command-line tool in a temporary directory: first a clear
 * H.264 file encoded from a test pattern, then a copy encrypted by ffmpeg's MP4 muxer. The
 * encrypted file is demuxed into packets carrying their IVs, subsample layouts, key-frame flags
 * and 90 kHz timestamps, plus Annex B parameter sets from its avcC record. The clear file is
 * decoded once with libavcodec into an MD5 and a timestamp per picture. makeEncryptedClip runs
 * these steps in that order, and the directory is removed when it returns.
 */
#include "tests/daemon/EncryptedClip.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/encryption_info.h>
#include <libavutil/log.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "protocol/AvcDecoderConfig.h"
#include "tests/support/Hex.h"

namespace videoclip {

namespace {

// The target time base: packet and picture timestamps are both converted to 90 kHz units.
const AVRational k90kHz{1, 90000};

// Runs a shell command with its output thrown away; true when it exited with 0.
bool run(const std::string& command) {
    // system returns -1 when no shell could be run; otherwise the command counts as a success only
    // if the shell exited normally with 0.
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool haveLibx264() {
    // True only when the help output for libx264 contains 'Encoder libx264', which grep -q reports
    // through its exit status.
    return run("ffmpeg -hide_banner -h encoder=libx264 | grep -q 'Encoder libx264'");
}

// The directory and everything in it go when this does.
class TempDirectory {
public:
    TempDirectory() {
        // mkdtemp fills in the six X characters in place. On failure path_ stays empty, which
        // makeEncryptedClip checks.
        char pattern[] = "/tmp/widevined-clip-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDirectory() {
        if (!path_.empty()) {
            std::error_code ignored;
            // The error_code overload keeps the destructor from throwing if removal fails.
            std::filesystem::remove_all(path_, ignored);
        }
    }
    // Not copyable, because a copy would remove the same directory a second time.
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// unique_ptr deleters. Most libav free functions take the address of the pointer, which these
// supply; av_encryption_info_free takes the pointer itself.
struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct InfoFreer {
    void operator()(AVEncryptionInfo* info) const { av_encryption_info_free(info); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;

// Opens a file and finds its video stream; null on failure.
Input openVideo(const std::string& path, int& stream) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
        return nullptr;
    }
    // Owned from here, so the context is also closed when the function returns null.
    Input input(raw);
    // Negative when there is no video stream; `stream` then holds that error code.
    stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    return stream >= 0 ? std::move(input) : nullptr;
}

bool demuxEncrypted(const std::string& path, Clip& clip, std::string& problem) {
    int stream = -1;
    Input input = openVideo(path, stream);
    if (!input) {
        problem = "cannot open " + path;
        return false;
    }
    const AVStream* video = input->streams[stream];
    clip.width = video->codecpar->width;
    clip.height = video->codecpar->height;
    // The avcC extradata is turned into SPS and PPS behind start codes; without a readable record
    // there is nothing to send to InitVideoDecoder.
    std::optional<Bytes> parameterSets = widevine::annexBParameterSets(
        video->codecpar->extradata, static_cast<size_t>(video->codecpar->extradata_size));
    if (!parameterSets) {
        problem = "no avcC record in " + path;
        return false;
    }
    clip.parameterSets = std::move(*parameterSets);
    PacketPtr packet(av_packet_alloc());
    // Packets come in file order, which is decoding order. Each one is copied out because the
    // AVPacket is reused.
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == stream) {
            Packet out;
            out.data.assign(packet->data, packet->data + packet->size);
            // For example, with a 1/12800 time base, pts 512 becomes 3600, which microseconds
            // turns into 40000 µs.
            out.pts90k = av_rescale_q(packet->pts, video->time_base, k90kHz);
            out.keyFrame = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            size_t size = 0;
            const uint8_t* side =
                av_packet_get_side_data(packet.get(), AV_PKT_DATA_ENCRYPTION_INFO, &size);
            // A packet without encryption side data keeps an empty IV and no subsamples, the form
            // of a clear frame.
            if (side != nullptr) {
                std::unique_ptr<AVEncryptionInfo, InfoFreer> info(
                    av_encryption_info_get_side_data(side, size));
                if (!info) {
                    problem = "unreadable encryption info";
                    return false;
                }
                out.iv.assign(info->iv, info->iv + info->iv_size);
                for (uint32_t i = 0; i < info->subsample_count; ++i) {
                    out.subsamples.push_back({info->subsamples[i].bytes_of_clear_data,
                                              info->subsamples[i].bytes_of_protected_data});
                }
            }
            clip.packets.push_back(std::move(out));
        }
        // Releases the packet's buffer before av_read_frame fills it again.
        av_packet_unref(packet.get());
    }
    // Only the first packet is checked for an IV; a clear first frame means the encryption step
    // did nothing.
    if (clip.packets.empty() || clip.packets.front().iv.empty()) {
        problem = path + " holds no encrypted video";
        return false;
    }
    return true;
}

// False when a picture is not 8-bit 4:2:0, which the MD5 would misread.
bool takePictures(AVCodecContext* decoder,
                  AVFrame* frame,
                  const AVRational& timeBase,
                  std::vector<Picture>& pictures) {
    // Takes every picture the decoder has ready; any nonzero return, such as needing more input or
    // reaching the end after a flush, ends the loop.
    while (avcodec_receive_frame(decoder, frame) == 0) {
        if (frame->format != AV_PIX_FMT_YUV420P) {
            return false;
        }
        pictures.push_back(
            {pictureMd5(frame->data[0], static_cast<size_t>(frame->linesize[0]), frame->data[1],
                        static_cast<size_t>(frame->linesize[1]), frame->data[2],
                        static_cast<size_t>(frame->linesize[2]), frame->width, frame->height),
             av_rescale_q(frame->pts, timeBase, k90kHz)});
        // The frame is reused, so its buffers are released before the next receive.
        av_frame_unref(frame);
    }
    return true;
}

bool decodeReference(const std::string& path, Clip& clip, std::string& problem) {
    int stream = -1;
    Input input = openVideo(path, stream);
    if (!input) {
        problem = "cannot open " + path;
        return false;
    }
    const AVStream* video = input->streams[stream];
    const AVCodec* codec = avcodec_find_decoder(video->codecpar->codec_id);
    std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
    // avcodec_alloc_context3 accepts a null codec, so all three failures are checked together.
    if (!codec || !decoder || avcodec_parameters_to_context(decoder.get(), video->codecpar) < 0) {
        problem = "no H.264 decoder";
        return false;
    }
    // One thread, as the development CDM decodes.
    decoder->thread_count = 1;
    // Lets the decoder carry packet timestamps into frame pts in the stream's time base, which
    // takePictures then rescales.
    decoder->pkt_timebase = video->time_base;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        problem = "the H.264 decoder did not open";
        return false;
    }
    PacketPtr packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == stream) {
            if (avcodec_send_packet(decoder.get(), packet.get()) < 0 ||
                !takePictures(decoder.get(), frame.get(), video->time_base, clip.pictures)) {
                problem = "the reference decode failed";
                return false;
            }
        }
        av_packet_unref(packet.get());
    }
    // A null packet starts the flush, so the pictures held back by B-frame reordering come out in
    // the takePictures call below.
    avcodec_send_packet(decoder.get(), nullptr);
    if (!takePictures(decoder.get(), frame.get(), video->time_base, clip.pictures)) {
        problem = "the reference decode failed";
        return false;
    }
    return true;
}

}  // namespace

std::string pictureMd5(const uint8_t* y,
                       size_t yStride,
                       const uint8_t* u,
                       size_t uStride,
                       const uint8_t* v,
                       size_t vStride,
                       int width,
                       int height) {
    // Memory from av_md5_alloc is released with av_free through the unique_ptr.
    std::unique_ptr<AVMD5, decltype(&av_free)> md5(av_md5_alloc(), av_free);
    av_md5_init(md5.get());
    // Hashes `columns` bytes from each row and steps by the stride, so padding past the visible
    // width never enters the digest.
    auto plane = [&](const uint8_t* data, size_t stride, int columns, int rows) {
        for (int row = 0; row < rows; ++row) {
            av_md5_update(md5.get(), data + static_cast<size_t>(row) * stride,
                          static_cast<size_t>(columns));
        }
    };
    plane(y, yStride, width, height);
    // The chroma planes are half size, rounded up: 174x98 gives 87x49.
    plane(u, uStride, (width + 1) / 2, (height + 1) / 2);
    plane(v, vStride, (width + 1) / 2, (height + 1) / 2);
    Bytes digest(16);
    av_md5_final(md5.get(), digest.data());
    // The 16-byte digest as hex text, the form both the reference and the daemon's pictures are
    // compared in.
    return testing_support::toHex(digest);
}

Outcome makeEncryptedClip(const ClipRequest& request,
                          const Bytes& key,
                          const Bytes& keyId,
                          Clip& clip,
                          std::string& problem) {
    // A missing tool is kept apart from a failure so that the tests can skip rather than fail.
    if (!run("ffmpeg -version") || !haveLibx264()) {
        problem = "the ffmpeg tool with libx264 is not installed";
        return Outcome::kToolMissing;
    }
    TempDirectory directory;
    if (directory.path().empty()) {
        problem = "no temporary directory";
        return Outcome::kFailed;
    }
    const std::string clear = directory.path() + "/clear.mp4";
    const std::string encrypted = directory.path() + "/enc.mp4";
    // The size string, such as 174x98, goes to the lavfi testsrc2 source. -g 15 keeps key frames
    // at most 15 frames apart, so a 30-frame clip has a key frame after the first, which the
    // restart tests need.
    const std::string size = std::to_string(request.width) + "x" + std::to_string(request.height);
    // B-frames, so that pictures leave the decoder out of decoding order.
    if (!run("ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " +
             std::to_string(request.frames) +
             " -c:v libx264 -profile:v high -bf 2 -g 15 -pix_fmt yuv420p " +
             request.encoderOptions + " '" + clear + "'")) {
        problem = "ffmpeg could not encode a " + size + " clip";
        return Outcome::kFailed;
    }
    // -c copy keeps the encoded frames as they are and lets the MP4 muxer encrypt them with the
    // hex key and key id, the same pair the tests license.
    if (!run("ffmpeg -v error -nostdin -i '" + clear +
             "' -c copy -encryption_scheme cenc-aes-ctr -encryption_key " +
             testing_support::toHex(key) + " -encryption_kid " + testing_support::toHex(keyId) +
             " '" + encrypted + "'")) {
        problem = "ffmpeg could not encrypt the clip";
        return Outcome::kFailed;
    }
    // The reference decode must not fill the test's output.
    av_log_set_level(AV_LOG_QUIET);
    // The encrypted file gives the packets and the clear file the reference pictures; both fill
    // the same clip.
    if (!demuxEncrypted(encrypted, clip, problem) || !decodeReference(clear, clip, problem)) {
        return Outcome::kFailed;
    }
    // Every frame must yield exactly one picture, so the daemon's output can be compared one for
    // one.
    if (clip.pictures.size() != clip.packets.size()) {
        problem = "the reference decode gave " + std::to_string(clip.pictures.size()) +
                  " pictures for " + std::to_string(clip.packets.size()) + " frames";
        return Outcome::kFailed;
    }
    return Outcome::kMade;
}

}  // namespace videoclip
