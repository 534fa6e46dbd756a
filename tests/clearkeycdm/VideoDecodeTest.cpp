// H.264 and VP9 through the development CDM as a host drives it: small clips
// encoded here with libx264 and libvpx-vp9, fed clear and encrypted through
// DecryptAndDecodeFrame, and every picture compared with FFmpeg's own decode
// of the clear clip.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cdm/ContentDecryptionModule.h"
#include "tests/clearkeycdm/CbcsPackager.h"
#include "tests/clearkeycdm/CdmCalls.h"
#include "tests/clearkeycdm/FakeHost.h"
#include "tests/support/Hex.h"

namespace {

using namespace cdm_calls;
using testing_support::fromHex;
using testing_support::toHex;

// KID is a macro so it can also be pasted into the expected trace text further down.
#define KID "0102030405060708090a0b0c0d0e0f10"
const Bytes kKeyId = fromHex(KID);
// A 16-byte AES-128 key; encrypted() and encryptedCbcs() both encrypt with it, and the license
// below carries it to the CDM.
const Bytes kKey = fromHex("00112233445566778899aabbccddeeff");
// PlayerFor opens a kKeyIds session with this init data and then passes kLicense to update, so
// every decrypt below can find its key.
const Bytes kInitData = textBytes(R"({"kids":["AQIDBAUGBwgJCgsMDQ4PEA"]})");
const std::string kLicense =
    R"({"keys":[{"kty":"oct","kid":"AQIDBAUGBwgJCgsMDQ4PEA","k":"ABEiM0RVZneImaq7zN3u_w"}]})";

// Packet timestamps in microseconds: 25 frames a second from an offset, so
// that no timestamp is a frame index.
constexpr int64_t kFirstTimestamp = 1'000'000;
// 40,000 µs is one frame at 25 per second. Encoder pts p becomes 1,000,000 + 40,000·p, for example
// pts 3 becomes 1,120,000.
constexpr int64_t kFrameDuration = 40'000;
// Like the daemon's output region: one memory that every Allocate returns whole.
constexpr uint32_t kOutputRegion = 4 * 1024 * 1024;

// ------------------------------------------------------------------ FFmpeg

struct CodecContextDeleter {
    // Each deleter receives the pointer by value and passes its address, because FFmpeg's free
    // functions take T** and clear it.
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;

// Wraps FFmpeg's incremental MD5. hex() finalises the digest, so each Md5 object yields one
// digest.
class Md5 {
public:
    Md5() : context_(av_md5_alloc()) { av_md5_init(context_.get()); }
    void add(const uint8_t* data, size_t size) { av_md5_update(context_.get(), data, size); }
    std::string hex() {
        uint8_t digest[16];
        av_md5_final(context_.get(), digest);
        return toHex(digest, sizeof(digest));
    }

private:
    struct Deleter {
        void operator()(AVMD5* md5) const { av_free(md5); }
    };
    std::unique_ptr<AVMD5, Deleter> context_;
};

// A decoded picture as the tests compare them: the MD5 of the visible rows of
// Y, U and V in that order.
struct Picture {
    int width = 0;
    int height = 0;
    int64_t timestamp = 0;
    std::string md5;

    bool operator==(const Picture& other) const {
        return width == other.width && height == other.height && timestamp == other.timestamp &&
               md5 == other.md5;
    }
};

// Lets gtest print Picture values in failed EXPECT_EQ messages.
std::ostream& operator<<(std::ostream& out, const Picture& p) {
    return out << p.width << "x" << p.height << "@" << p.timestamp << " " << p.md5;
}

// width is the visible bytes per row and stride the distance between rows; stride is at least
// width, and the bytes between them are padding.
struct Plane {
    const uint8_t* data;
    size_t stride;
    size_t width;
    size_t rows;
};

// Only the width bytes of each row are hashed, so pictures laid out with different strides or
// padding compare equal. This is what lets the CDM's even-rounded stride be compared with FFmpeg's
// aligned linesize.
std::string md5OfPlanes(const Plane (&planes)[3]) {
    Md5 md5;
    for (const Plane& plane : planes) {
        for (size_t row = 0; row < plane.rows; ++row) {
            md5.add(plane.data + row * plane.stride, plane.width);
        }
    }
    return md5.hex();
}

struct ClipPacket {
    Bytes data;  // H.264: one access unit, Annex B; VP9: a frame or a superframe
    int64_t timestamp;
    cdm::VideoCodec codec = cdm::kCodecH264;
};

struct Clip {
    Bytes extraData;                  // H.264: SPS and PPS, each behind 00 00 00 01
    std::vector<ClipPacket> packets;  // in decode order
    AVCodecID codec = AV_CODEC_ID_H264;
};

// A moving pattern, so that frames differ and motion prediction has work.
void paint(AVFrame& frame, int index) {
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            frame.data[0][y * frame.linesize[0] + x] = static_cast<uint8_t>(
                x * 3 + y * 2 + index * 7 + (((x + index) / 8 + y / 8) % 2) * 64);
        }
    }
    if (frame.format != AV_PIX_FMT_YUV420P) {
        return;  // gray; the other formats only have to be refused
    }
    // (height + 1) / 2 and (width + 1) / 2 cover the last chroma row and column of an odd-sized
    // picture.
    for (int y = 0; y < (frame.height + 1) / 2; ++y) {
        for (int x = 0; x < (frame.width + 1) / 2; ++x) {
            frame.data[1][y * frame.linesize[1] + x] = static_cast<uint8_t>(x * 4 + index * 5);
            frame.data[2][y * frame.linesize[2] + x] = static_cast<uint8_t>(y * 4 - index * 3);
        }
    }
}

// Paints `frames` pictures into the open encoder and collects its packets.
bool runEncoder(AVCodecContext& context, int frames, Clip& clip) {
    // One frame is reused for every picture. Its buffers are allocated once to the context's size
    // and format.
    Frame frame(av_frame_alloc());
    frame->width = context.width;
    frame->height = context.height;
    frame->format = context.pix_fmt;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return false;
    }
    const cdm::VideoCodec codec = clip.codec == AV_CODEC_ID_VP9 ? cdm::kCodecVp9 : cdm::kCodecH264;
    Packet packet(av_packet_alloc());
    // Takes every packet the encoder has ready. A packet's pts is its frame index, which becomes
    // the microsecond timestamp.
    auto collect = [&] {
        while (avcodec_receive_packet(&context, packet.get()) == 0) {
            clip.packets.push_back(ClipPacket{Bytes(packet->data, packet->data + packet->size),
                                              kFirstTimestamp + packet->pts * kFrameDuration,
                                              codec});
            av_packet_unref(packet.get());
        }
    };
    for (int i = 0; i < frames; ++i) {
        // The encoder may still hold a reference to the last picture; av_frame_make_writable gives
        // a private copy before it is painted over.
        if (av_frame_make_writable(frame.get()) < 0) {
            return false;
        }
        paint(*frame, i);
        frame->pts = i;
        if (avcodec_send_frame(&context, frame.get()) < 0) {
            return false;
        }
        collect();
    }
    // A null frame starts the flush, so packets held back for B-frames or look-ahead come out in
    // the final collect.
    avcodec_send_frame(&context, nullptr);
    collect();
    return true;
}

// Two B-frames between references, so that decode order and display order
// differ. Gray input makes a monochrome stream, the only kind of H.264 whose
// picture may have an odd width or height; FFmpeg decodes it as 4:2:0 with
// neutral chroma.
std::optional<Clip> encode(int width,
                           int height,
                           AVPixelFormat format,
                           int frames,
                           const char* profile = "high") {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        return std::nullopt;
    }
    CodecContext context(avcodec_alloc_context3(codec));
    context->width = width;
    context->height = height;
    context->pix_fmt = format;
    context->time_base = AVRational{1, 25};
    context->framerate = AVRational{25, 1};
    // One GOP spans the whole clip, so only the first packet is an intra picture and the rest
    // depend on it.
    context->gop_size = frames;
    // Two B-frames per reference. This is what makes decode order differ from display order.
    context->max_b_frames = 2;
    context->thread_count = 1;
    context->log_level_offset = 100;                // no encoder statistics on standard error
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // parameter sets only in the extra data
    av_opt_set(context->priv_data, "profile", profile, 0);
    av_opt_set(context->priv_data, "preset", "fast", 0);
    // With a fixed B-frame pattern and no scene-cut keyframes, each run gives the same frame
    // structure.
    av_opt_set(context->priv_data, "x264-params", "b-adapt=0:scenecut=0", 0);
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        return std::nullopt;
    }
    Clip clip;
    // The extra data exists only after avcodec_open2; with the global header flag it holds the
    // parameter sets.
    clip.extraData.assign(context->extradata, context->extradata + context->extradata_size);
    if (!runEncoder(*context, frames, clip)) {
        return std::nullopt;
    }
    return clip;
}

// VP9 in two passes: only then does libvpx code alt-ref frames, hidden ones
// that travel in a superframe with the next shown frame.
std::optional<Clip> encodeVp9(int width, int height, int frames) {
    // The first pass only gathers statistics. Its packets are discarded by clip.packets.clear() in
    // the second pass.
    const AVCodec* codec = avcodec_find_encoder_by_name("libvpx-vp9");
    if (!codec) {
        return std::nullopt;
    }
    std::string stats;
    Clip clip;
    clip.codec = AV_CODEC_ID_VP9;
    for (const int pass : {AV_CODEC_FLAG_PASS1, AV_CODEC_FLAG_PASS2}) {
        CodecContext context(avcodec_alloc_context3(codec));
        context->width = width;
        context->height = height;
        context->pix_fmt = AV_PIX_FMT_YUV420P;
        context->time_base = AVRational{1, 25};
        context->framerate = AVRational{25, 1};
        context->gop_size = frames;
        context->bit_rate = 200000;
        context->thread_count = 1;
        context->log_level_offset = 100;
        context->flags |= pass;
        if (pass == AV_CODEC_FLAG_PASS2) {
            // The caller's to free, which avcodec_free_context leaves alone:
            // borrowed from `stats`, which outlives the context.
            context->stats_in = stats.data();
        }
        av_opt_set(context->priv_data, "auto-alt-ref", "1", 0);
        av_opt_set(context->priv_data, "lag-in-frames", "16", 0);
        av_opt_set(context->priv_data, "cpu-used", "4", 0);
        if (avcodec_open2(context.get(), codec, nullptr) < 0) {
            return std::nullopt;
        }
        // Clears the packets from the previous pass, so the clip ends up with the second pass's
        // packets alone.
        clip.packets.clear();
        if (!runEncoder(*context, frames, clip)) {
            return std::nullopt;
        }
        if (pass == AV_CODEC_FLAG_PASS1) {
            if (!context->stats_out) {
                return std::nullopt;
            }
            // The statistics are copied out before the context is freed at the end of this
            // iteration.
            stats = context->stats_out;
        }
    }
    return clip;
}

// FFmpeg's own decode of the clear packets, one thread, in output order.
std::vector<Picture> referenceDecode(const Clip& clip, size_t packetCount = SIZE_MAX) {
    // The reference decode runs on one thread, and its extra data is copied exactly as the CDM
    // gets it.
    const AVCodec* codec = avcodec_find_decoder(clip.codec);
    CodecContext context(avcodec_alloc_context3(codec));
    context->thread_count = 1;
    // Extra data is allocated with av_mallocz and padding because the codec context takes
    // ownership of it, and FFmpeg requires padding after input buffers.
    context->extradata =
        static_cast<uint8_t*>(av_mallocz(clip.extraData.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(clip.extraData.begin(), clip.extraData.end(), context->extradata);
    context->extradata_size = static_cast<int>(clip.extraData.size());
    std::vector<Picture> pictures;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        ADD_FAILURE() << "FFmpeg's " << codec->name << " decoder did not open";
        return pictures;
    }
    Frame frame(av_frame_alloc());
    auto collect = [&] {
        while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
            // Chroma sizes assume 4:2:0, which holds for every clip compared here, including the
            // monochrome one that FFmpeg decodes as 4:2:0.
            const size_t w = static_cast<size_t>(frame->width);
            const size_t h = static_cast<size_t>(frame->height);
            const Plane planes[3] = {
                {frame->data[0], static_cast<size_t>(frame->linesize[0]), w, h},
                {frame->data[1], static_cast<size_t>(frame->linesize[1]), (w + 1) / 2, (h + 1) / 2},
                {frame->data[2], static_cast<size_t>(frame->linesize[2]), (w + 1) / 2, (h + 1) / 2},
            };
            // frame->pts is the timestamp of the packet the picture came from, carried through
            // reordering, so pictures come out in display order.
            pictures.push_back(
                Picture{frame->width, frame->height, frame->pts, md5OfPlanes(planes)});
            av_frame_unref(frame.get());
        }
    };
    Packet packet(av_packet_alloc());
    // packetCount limits the decode to a prefix of the clip; the flush below still releases every
    // picture that prefix holds back.
    for (size_t i = 0; i < std::min(packetCount, clip.packets.size()); ++i) {
        const ClipPacket& p = clip.packets[i];
        av_new_packet(packet.get(), static_cast<int>(p.data.size()));
        std::copy(p.data.begin(), p.data.end(), packet->data);
        packet->pts = p.timestamp;
        EXPECT_EQ(avcodec_send_packet(context.get(), packet.get()), 0);
        av_packet_unref(packet.get());
        collect();
    }
    // A null packet drains the decoder; pictures held back for reordering only come out after
    // this.
    avcodec_send_packet(context.get(), nullptr);
    collect();
    return pictures;
}

// kOddMonochrome and kVp9 are both 175×143; only kColour is the even 176×144.
enum class ClipKind { kColour, kOddMonochrome, kVp9 };

struct ClipAndReference {
    Clip clip;
    std::vector<Picture> reference;
    int width;
    int height;
};

// Encoded once per process; null when this FFmpeg has no libx264.
// Encoded once per process; null when this FFmpeg has no libx264 (H.264)
// or libvpx-vp9.
const ClipAndReference* clip(ClipKind kind) {
    // Failed encodes are cached too (as nullopt), so a missing encoder is tried once per process.
    // Nodes in a std::map never move, so the returned pointers stay valid.
    static std::map<ClipKind, std::optional<ClipAndReference>> clips;
    auto found = clips.find(kind);
    if (found == clips.end()) {
        const bool even = kind == ClipKind::kColour;
        const int width = even ? 176 : 175;
        const int height = even ? 144 : 143;
        std::optional<Clip> encoded =
            kind == ClipKind::kVp9
                ? encodeVp9(width, height, 20)
                : encode(width, height, even ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_GRAY8, 12);
        std::optional<ClipAndReference> made;
        if (encoded) {
            std::vector<Picture> reference = referenceDecode(*encoded);
            made = ClipAndReference{std::move(*encoded), std::move(reference), width, height};
        }
        found = clips.emplace(kind, std::move(made)).first;
    }
    return found->second ? &*found->second : nullptr;
}

// GTEST_SKIP returns from the enclosing test body, so inside a loop over rows it skips every
// remaining row too.
#define REQUIRE_CLIP(name, kind)                                                         \
    const ClipAndReference* name = clip(kind);                                           \
    if (!name) {                                                                         \
        GTEST_SKIP() << "FFmpeg here cannot encode the clip (no libx264 or libvpx-vp9)"; \
    }

// ------------------------------------------------------- extra data forms

// The NAL units of an Annex B byte string, without their start codes.
std::vector<Bytes> nalUnits(const Bytes& annexB) {
    // A 4-byte start code 00 00 00 01 matches only once, at its last three bytes, so each unit is
    // found once.
    std::vector<size_t> starts;  // first byte after each 00 00 01
    for (size_t i = 0; i + 3 <= annexB.size(); ++i) {
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) {
            starts.push_back(i + 3);
        }
    }
    std::vector<Bytes> units;
    for (size_t n = 0; n < starts.size(); ++n) {
        // A unit ends where the next start code's 00 00 01 begins. Trailing zeros are then trimmed
        // back to the unit's last non-zero byte.
        size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : annexB.size();
        while (end > starts[n] && annexB[end - 1] == 0) {  // a 4-byte start code's leading zero
            --end;
        }
        units.emplace_back(annexB.begin() + static_cast<ptrdiff_t>(starts[n]),
                           annexB.begin() + static_cast<ptrdiff_t>(end));
    }
    return units;
}

// The three extra-data layouts the CDM must accept for H.264: Annex B with 4-byte or 3-byte start
// codes, or an avcC record.
enum class ExtraData { kStartCodes4, kStartCodes3, kAvcc };

Bytes extraDataAs(const Bytes& annexB, ExtraData form) {
    if (form == ExtraData::kStartCodes4) {
        return annexB;
    }
    std::vector<Bytes> sps;
    std::vector<Bytes> pps;
    for (const Bytes& unit : nalUnits(annexB)) {
        ((unit[0] & 0x1f) == 7 ? sps : pps).push_back(unit);
    }
    Bytes out;
    if (form == ExtraData::kStartCodes3) {
        // Rebuilds the same units behind 3-byte start codes only.
        for (const Bytes& unit : nalUnits(annexB)) {
            out.insert(out.end(), {0, 0, 1});
            out.insert(out.end(), unit.begin(), unit.end());
        }
        return out;
    }
    // Version, profile, compatibility and level from the SPS, 4-byte lengths.
    out = {1, sps[0][1], sps[0][2], sps[0][3], 0xff, static_cast<uint8_t>(0xe0 | sps.size())};
    auto add = [&](const std::vector<Bytes>& sets) {
        for (const Bytes& set : sets) {
            // Each parameter set is stored behind a 16-bit big-endian length.
            out.push_back(static_cast<uint8_t>(set.size() >> 8));
            out.push_back(static_cast<uint8_t>(set.size()));
            out.insert(out.end(), set.begin(), set.end());
        }
    };
    add(sps);
    out.push_back(static_cast<uint8_t>(pps.size()));
    add(pps);
    // The High profile tail (4:2:0, 8 bits, no SPS extensions): to be ignored.
    out.insert(out.end(), {0xfd, 0xf8, 0xf8, 0x00});
    return out;
}

// ----------------------------------------------------------- the host side

// Subsamples as a packager lays out video: start codes and NAL headers clear,
// the rest of each NAL unit encrypted.
std::vector<cdm::SubsampleEntry> nalSubsamples(const Bytes& clear) {
    // For 00 00 00 01 65 … the first entry starts with 5 clear bytes: the start code and the
    // one-byte NAL header. Each later entry's clear part starts where the previous cipher run
    // ended. The entries add up to the whole packet, which encrypted() checks.
    std::vector<cdm::SubsampleEntry> subsamples;
    std::vector<size_t> headerEnds;  // one past each NAL header
    // i + 3 < size requires a header byte after the start code, so a start code at the very end
    // adds no entry.
    for (size_t i = 0; i + 3 < clear.size(); ++i) {
        if (clear[i] == 0 && clear[i + 1] == 0 && clear[i + 2] == 1) {
            headerEnds.push_back(i + 4);
        }
    }
    size_t done = 0;
    for (size_t n = 0; n < headerEnds.size(); ++n) {
        // The cipher run of a unit stops at the next unit's 00 00 01. The extra zero of a 4-byte
        // code is moved into the next entry's clear part.
        size_t end = n + 1 < headerEnds.size() ? headerEnds[n + 1] - 4 : clear.size();
        if (n + 1 < headerEnds.size() && end > 0 && clear[end - 1] == 0) {
            --end;  // leave the next 4-byte start code in the clear
        }
        subsamples.push_back({static_cast<uint32_t>(headerEnds[n] - done),
                              static_cast<uint32_t>(end - headerEnds[n])});
        done = end;
    }
    return subsamples;
}

// The frame sizes of a VP9 sample: those its superframe index lists, or
// the whole sample as one frame. `indexSize` is the index's length.
std::vector<size_t> vp9Frames(const Bytes& sample, size_t& indexSize) {
    // The superframe marker byte has the form 110xxxxx. For 0xc9, 0xc9 & 7 = 1 gives 2 frames and
    // (0xc9 >> 3) & 3 = 1 gives 2-byte sizes, so the index is 2 + 2·2 = 6 bytes.
    indexSize = 0;
    const uint8_t marker = sample.empty() ? 0 : sample.back();
    if ((marker & 0xe0) == 0xc0) {
        const size_t frames = (marker & 7) + 1;
        const size_t width = ((marker >> 3) & 3) + 1;
        const size_t size = 2 + frames * width;
        // The index counts only if its first byte repeats the marker. Otherwise the whole sample
        // is one frame. The listed sizes are not checked against the sample.
        if (sample.size() >= size && sample[sample.size() - size] == marker) {
            std::vector<size_t> sizes;
            const uint8_t* at = sample.data() + sample.size() - size + 1;
            for (size_t f = 0; f < frames; ++f, at += width) {
                size_t frame = 0;
                for (size_t b = 0; b < width; ++b) {
                    frame |= size_t{at[b]} << (8 * b);  // little-endian
                }
                sizes.push_back(frame);
            }
            indexSize = size;
            return sizes;
        }
    }
    return {sample.size()};
}

// Subsamples as a packager lays out VP9: one per frame of a superframe, its
// head clear and a multiple of 16 bytes after it protected, the index clear
// at the end. The CDM follows the table alone, so a fixed head stands in for
// each frame's uncompressed header.
std::vector<cdm::SubsampleEntry> vp9Subsamples(const Bytes& sample) {
    // For a 1000-byte frame, rest = 990 and cipher = 976, leaving 24 clear bytes. A frame of 10
    // bytes or fewer is entirely clear.
    constexpr size_t kClearHead = 10;
    size_t indexSize = 0;
    std::vector<cdm::SubsampleEntry> subsamples;
    for (size_t frame : vp9Frames(sample, indexSize)) {
        const size_t rest = frame > kClearHead ? frame - kClearHead : 0;
        const size_t cipher = rest - rest % 16;
        subsamples.push_back(
            {static_cast<uint32_t>(frame - cipher), static_cast<uint32_t>(cipher)});
    }
    // The superframe index gets its own all-clear entry. The table matches the sample's length
    // only when the listed frame sizes add up.
    if (indexSize > 0) {
        subsamples.push_back({static_cast<uint32_t>(indexSize), 0});
    }
    return subsamples;
}

std::vector<cdm::SubsampleEntry> subsamplesOf(const ClipPacket& packet) {
    return packet.codec == cdm::kCodecVp9 ? vp9Subsamples(packet.data) : nalSubsamples(packet.data);
}

// 'cenc': the encrypted runs of a packet in one AES-CTR stream.
HostInput encrypted(const ClipPacket& packet, uint8_t ivSeed) {
    // One CTR context runs over every cipher run in order. EVP_EncryptUpdate keeps the counter
    // between calls, so the runs form one key stream, and clear bytes use none of it.
    HostInput in;
    in.timestamp = packet.timestamp;
    in.keyId = kKeyId;
    in.scheme = cdm::EncryptionScheme::kCenc;
    in.iv = Bytes(16, ivSeed);
    const Bytes& clear = packet.data;
    in.subsamples = subsamplesOf(packet);
    in.data = clear;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    // The IV is 16 copies of ivSeed, and serves as the initial counter block.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, kKey.data(), in.iv.data()),
              1);
    size_t offset = 0;
    for (const cdm::SubsampleEntry& entry : in.subsamples) {
        offset += entry.clear_bytes;
        int written = 0;
        EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), in.data.data() + offset, &written,
                                    clear.data() + offset, static_cast<int>(entry.cipher_bytes)),
                  1);
        offset += entry.cipher_bytes;
    }
    // The subsample table must cover the packet exactly; the CDM is expected to refuse a table
    // that does not.
    EXPECT_EQ(offset, clear.size());
    return in;
}

// 'cbcs' as video has it: pattern 1:9 and one constant IV for every packet.
HostInput encryptedCbcs(const ClipPacket& packet) {
    // Every packet gets the same IV and a 1:9 pattern; cbcs_packager::encrypt applies them to the
    // cipher runs.
    HostInput in;
    in.timestamp = packet.timestamp;
    in.keyId = kKeyId;
    in.scheme = cdm::EncryptionScheme::kCbcs;
    in.pattern = {1, 9};
    in.iv = fromHex("000102030405060708090a0b0c0d0e0f");
    in.subsamples = subsamplesOf(packet);
    in.data = cbcs_packager::encrypt(kKey, in.iv, in.pattern, in.subsamples, packet.data);
    return in;
}

enum class Protection {
    kClearNoIv,          // cenc without an IV: clear
    kUnencryptedScheme,  // version 10's way of saying clear
    kEncrypted,
    kAlternating,  // encrypted, then clear without an IV, and so on
    kCbcs,
};

// No key id, IV or subsamples. Under kCenc this is the clear input of kClearNoIv; under
// kUnencrypted it is version 10's way.
HostInput clear(Bytes data, int64_t timestamp, cdm::EncryptionScheme scheme) {
    HostInput in;
    in.data = std::move(data);
    in.timestamp = timestamp;
    in.scheme = scheme;
    return in;
}

// Under kAlternating, even packet indices are encrypted and odd ones are sent clear with kCenc.
// Seeds are index·17 + 1 (0→1, 2→35), wrapping in 8 bits from index 15 on.
HostInput protect(const ClipPacket& packet, Protection protection, size_t index) {
    if (protection == Protection::kCbcs) {
        return encryptedCbcs(packet);
    }
    const bool encrypt = protection == Protection::kEncrypted ||
                         (protection == Protection::kAlternating && index % 2 == 0);
    if (encrypt) {
        return encrypted(packet, static_cast<uint8_t>(index * 17 + 1));
    }
    return clear(packet.data, packet.timestamp,
                 protection == Protection::kUnencryptedScheme ? cdm::EncryptionScheme::kUnencrypted
                                                              : cdm::EncryptionScheme::kCenc);
}

// The host's frame; owns the buffer it is given, as a host does.
class FakeFrame final : public cdm::VideoFrame {
public:
    // The frame owns the buffer the CDM sets, so each picture's buffer is released when its
    // FakeFrame goes.
    ~FakeFrame() override {
        if (buffer_) {
            buffer_->Destroy();
        }
    }
    void SetFormat(cdm::VideoFormat format) override { format_ = format; }
    cdm::VideoFormat Format() const override { return format_; }
    void SetSize(cdm::Size size) override { size_ = size; }
    cdm::Size Size() const override { return size_; }
    void SetFrameBuffer(cdm::Buffer* buffer) override { buffer_ = buffer; }
    cdm::Buffer* FrameBuffer() override { return buffer_; }
    void SetPlaneOffset(VideoPlane plane, uint32_t offset) override { offsets_[plane] = offset; }
    uint32_t PlaneOffset(VideoPlane plane) override { return offsets_[plane]; }
    void SetStride(VideoPlane plane, uint32_t stride) override { strides_[plane] = stride; }
    uint32_t Stride(VideoPlane plane) override { return strides_[plane]; }
    void SetTimestamp(int64_t timestamp) override { timestamp_ = timestamp; }
    int64_t Timestamp() const override { return timestamp_; }

    // Read as the daemon's client reads it: Y stride S and the height give
    // everything else.
    Picture picture() const {
        Picture p{size_.width, size_.height, timestamp_, ""};
        EXPECT_EQ(format_, cdm::kI420);
        if (!buffer_ || size_.width <= 0 || size_.height <= 0) {
            ADD_FAILURE() << "no picture set";
            return p;
        }
        const uint32_t w = static_cast<uint32_t>(size_.width);
        const uint32_t h = static_cast<uint32_t>(size_.height);
        const uint32_t s = strides_[kYPlane];
        const uint32_t cw = (w + 1) / 2;
        const uint32_t ch = (h + 1) / 2;
        EXPECT_EQ(s, w + w % 2) << "the Y stride is the width rounded up to even";
        EXPECT_EQ(strides_[kUPlane], s / 2);
        EXPECT_EQ(strides_[kVPlane], s / 2);
        EXPECT_EQ(offsets_[kYPlane], 0u);
        EXPECT_EQ(offsets_[kUPlane], s * h);
        EXPECT_EQ(offsets_[kVPlane], s * h + (s / 2) * ch);
        EXPECT_EQ(buffer_->Size(), s * h + 2 * (s / 2) * ch);
        EXPECT_LE(buffer_->Size(), buffer_->Capacity());
        const uint32_t widths[3] = {w, cw, cw};
        const uint32_t rows[3] = {h, ch, ch};
        for (int plane = 0; plane < 3; ++plane) {
            // The end of each plane is computed in 64 bits so large offsets cannot wrap. The last
            // row needs only its width, not a full stride.
            if (strides_[plane] < widths[plane] ||
                uint64_t{offsets_[plane]} + uint64_t{strides_[plane]} * (rows[plane] - 1) +
                        widths[plane] >
                    buffer_->Size()) {
                ADD_FAILURE() << "plane " << plane << " does not fit its buffer";
                return p;
            }
        }
        // The padding column of an odd width repeats the edge, not old bytes.
        for (uint32_t row = 0; s > w && row < h; ++row) {
            const uint8_t* y = buffer_->Data() + size_t{row} * s;
            if (y[w] != y[w - 1]) {
                ADD_FAILURE() << "Y padding of row " << row << " is not the edge pixel";
                break;
            }
        }
        const Plane planes[3] = {
            {buffer_->Data() + offsets_[kYPlane], strides_[kYPlane], w, h},
            {buffer_->Data() + offsets_[kUPlane], strides_[kUPlane], cw, ch},
            {buffer_->Data() + offsets_[kVPlane], strides_[kVPlane], cw, ch},
        };
        p.md5 = md5OfPlanes(planes);
        return p;
    }

private:
    cdm::VideoFormat format_ = cdm::kUnknownVideoFormat;
    cdm::Size size_{0, 0};
    cdm::Buffer* buffer_ = nullptr;
    uint32_t offsets_[kMaxPlanes] = {};
    uint32_t strides_[kMaxPlanes] = {};
    int64_t timestamp_ = -1;
};

// A CDM instance of one interface version with the key loaded, as far as
// video goes.
class Player {
public:
    // Hides the CDM interface version behind one set of calls, so each test can run against any
    // version.
    virtual ~Player() = default;
    virtual cdm::Status configure(cdm::VideoCodec codec,
                                  Bytes extraData,
                                  cdm::VideoCodecProfile profile) = 0;
    // With the profile a host names for the codec.
    cdm::Status configure(cdm::VideoCodec codec, Bytes extraData) {
        return configure(codec, std::move(extraData),
                         codec == cdm::kCodecVp9 ? cdm::kVP9Profile0 : cdm::kH264ProfileHigh);
    }
    virtual cdm::Status decode(const HostInput& input, FakeFrame& frame) = 0;
    virtual void resetDecoder() = 0;
    virtual void deinitializeDecoder() = 0;

    // One call; the picture that comes out, if any, joins `pictures`.
    cdm::Status send(const HostInput& input) {
        // The input bytes are copied so the check after the call can detect a CDM that wrote into
        // the host's buffer.
        const Bytes before = input.data;
        FakeFrame frame;
        const cdm::Status status = decode(input, frame);
        EXPECT_EQ(input.data, before) << "the host's input was written";
        if (status == cdm::kSuccess) {
            // The picture is hashed before the local frame goes and releases the buffer. Calls
            // that fail or return kNeedMoreData add nothing.
            pictures.push_back(frame.picture());
        }
        return status;
    }

    // An empty HostInput is the end-of-stream call that asks the decoder for held-back pictures.
    cdm::Status endOfStream() { return send(HostInput{}); }

    void feed(const Clip& clip, Protection protection, size_t count = SIZE_MAX) {
        for (size_t i = 0; i < std::min(count, clip.packets.size()); ++i) {
            const cdm::Status status = send(protect(clip.packets[i], protection, i));
            EXPECT_TRUE(status == cdm::kSuccess || status == cdm::kNeedMoreData)
                << "packet " << i << ": status " << status;
        }
    }

    // Empty inputs until kNeedMoreData: pictures held back come out one a call.
    void drain() {
        // Capped at 64 calls, so a decoder that never reports kNeedMoreData fails the test instead
        // of looping forever.
        for (int call = 0; call < 64; ++call) {
            const cdm::Status status = endOfStream();
            if (status == cdm::kNeedMoreData) {
                return;
            }
            EXPECT_EQ(status, cdm::kSuccess);
        }
        ADD_FAILURE() << "the drain did not end";
    }

    // The whole clip, drained: the pictures it gave, and only those.
    const std::vector<Picture>& playWhole(const Clip& clip, Protection protection) {
        pictures.clear();
        feed(clip, protection);
        drain();
        return pictures;
    }

    std::vector<Picture> pictures;
};

template <typename Cdm>
class PlayerFor final : public Player {
public:
    // Creates, initializes and licenses one instance. Promise ids 1 and 2 go to the session and
    // the update.
    explicit PlayerFor(FakeHost& host) {
        cdm_ = create<Cdm>(host);
        if (!cdm_) {
            ADD_FAILURE() << "no instance";
            return;
        }
        initialize(cdm_);
        const std::string id = openSession(cdm_, host, 1, cdm::kKeyIds, kInitData);
        // An empty id means no session was opened, so no license is loaded, and later encrypted
        // inputs cannot find the key.
        if (!id.empty()) {
            update(cdm_, 2, id, kLicense);
        }
    }
    ~PlayerFor() override {
        if (cdm_) {
            cdm_->Destroy();
        }
    }

    cdm::Status configure(cdm::VideoCodec codec,
                          Bytes extraData,
                          cdm::VideoCodecProfile profile) override {
        extraData_ = std::move(extraData);
        // Version 10 and later take VideoDecoderConfig_2 with an encryption scheme and a zero
        // coded size. Older versions get a fixed 176×144 whatever the clip, yet pictures are still
        // compared at the stream's own size.
        if constexpr (Cdm::kVersion >= 10) {
            cdm::VideoDecoderConfig_2 config{};
            config.codec = codec;
            config.profile = profile;
            config.format = cdm::kI420;
            config.coded_size = cdm::Size{0, 0};  // as a version-10 host may send it
            // Empty extra data is passed as null with size zero.
            config.extra_data = extraData_.empty() ? nullptr : extraData_.data();
            config.extra_data_size = static_cast<uint32_t>(extraData_.size());
            config.encryption_scheme = cdm::EncryptionScheme::kCenc;
            return cdm_->InitializeVideoDecoder(config);
        } else {
            cdm::VideoDecoderConfig config{};
            config.codec = codec;
            config.profile = profile;
            config.format = cdm::kI420;
            config.coded_size = cdm::Size{176, 144};
            config.extra_data = extraData_.empty() ? nullptr : extraData_.data();
            config.extra_data_size = static_cast<uint32_t>(extraData_.size());
            return cdm_->InitializeVideoDecoder(config);
        }
    }

    cdm::Status decode(const HostInput& input, FakeFrame& frame) override {
        return cdm_->DecryptAndDecodeFrame(inputBuffer<Cdm>(input), &frame);
    }
    void resetDecoder() override { cdm_->ResetDecoder(cdm::kStreamTypeVideo); }
    void deinitializeDecoder() override { cdm_->DeinitializeDecoder(cdm::kStreamTypeVideo); }

private:
    Cdm* cdm_ = nullptr;
    Bytes extraData_;  // the config's pointer is not const
};

// Versions 8, 9 and 11 are picked by number; anything else, including 10, gets the version 10
// player.
std::unique_ptr<Player> makePlayer(int version, FakeHost& host) {
    switch (version) {
        case 8:
            return std::make_unique<PlayerFor<Cdm8>>(host);
        case 9:
            return std::make_unique<PlayerFor<Cdm9>>(host);
        case 11:
            return std::make_unique<PlayerFor<Cdm11>>(host);
        default:
            return std::make_unique<PlayerFor<Cdm10>>(host);
    }
}

// Synchronous messages: the session is there when the constructor returns.
class VideoDecodeTest : public testing::Test {
protected:
    // In preset mode every Allocate hands out the same 4 MiB region, as the daemon's output region
    // does.
    VideoDecodeTest() : region_(kOutputRegion) {
        host_.setAllocation(FakeHost::Allocation::kPreset, region_.data(), kOutputRegion);
    }
    // Every buffer the CDM allocated must have been destroyed by the end of the test; a FakeFrame
    // releases its buffer when it goes.
    ~VideoDecodeTest() override {
        EXPECT_EQ(host_.buffersDestroyed(), host_.buffersCreated())
            << "a buffer the CDM kept was not released";
    }

    std::unique_ptr<Player> player(int version = 10) { return makePlayer(version, host_); }

    // sync_ is declared first, so the variable is set before host_ exists and before any player is
    // made.
    ScopedEnv sync_{"CLEARKEY_CDM_SYNC", "1"};
    FakeHost host_;
    Bytes region_;
};

// ------------------------------------------------------------------- tests

TEST_F(VideoDecodeTest, DecodesLikeFfmpegThroughEveryVersion) {
    // Each row pairs an interface version and clip with an extra-data form and a protection mode.
    struct Row {
        const char* name;
        int version;
        ClipKind kind;
        ExtraData extraData;
        Protection protection;
    };
    const Row rows[] = {
        {"version 10, every frame encrypted", 10, ClipKind::kColour, ExtraData::kStartCodes4,
         Protection::kEncrypted},
        {"version 10, clear frames marked unencrypted", 10, ClipKind::kColour,
         ExtraData::kStartCodes4, Protection::kUnencryptedScheme},
        {"version 11, every frame encrypted", 11, ClipKind::kColour, ExtraData::kStartCodes4,
         Protection::kEncrypted},
        {"version 11, every frame in cbcs", 11, ClipKind::kColour, ExtraData::kStartCodes4,
         Protection::kCbcs},
        {"version 9, avcC extra data, encrypted and clear in turn", 9, ClipKind::kColour,
         ExtraData::kAvcc, Protection::kAlternating},
        {"version 8, 3-byte start codes, clear without an IV", 8, ClipKind::kColour,
         ExtraData::kStartCodes3, Protection::kClearNoIv},
        {"odd width and height, avcC, encrypted", 10, ClipKind::kOddMonochrome, ExtraData::kAvcc,
         Protection::kEncrypted},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        REQUIRE_CLIP(c, row.kind);
        // B-frames: decode order is not display order.
        ASSERT_FALSE(std::is_sorted(
            c->clip.packets.begin(), c->clip.packets.end(),
            [](const ClipPacket& a, const ClipPacket& b) { return a.timestamp < b.timestamp; }));
        // Every picture carries the timestamp of the packet it came in.
        std::vector<int64_t> timestamps;
        for (const ClipPacket& p : c->clip.packets) {
            timestamps.push_back(p.timestamp);
        }
        // FFmpeg's pictures must carry the sorted packet timestamps one for one. This pins down
        // the reference before it is used.
        std::sort(timestamps.begin(), timestamps.end());
        ASSERT_EQ(c->reference.size(), c->clip.packets.size());
        for (size_t i = 0; i < c->reference.size(); ++i) {
            EXPECT_EQ(c->reference[i].timestamp, timestamps[i]);
            EXPECT_EQ(c->reference[i].width, c->width);
            EXPECT_EQ(c->reference[i].height, c->height);
        }

        std::unique_ptr<Player> p = player(row.version);
        // The decoder is configured once for both passes, so the second pass also checks that a
        // drain leaves it ready.
        ASSERT_EQ(p->configure(cdm::kCodecH264, extraDataAs(c->clip.extraData, row.extraData)),
                  cdm::kSuccess);
        // Twice: after a drain the same decoder takes the next stream.
        for (int pass = 1; pass <= 2; ++pass) {
            SCOPED_TRACE("pass " + std::to_string(pass));
            EXPECT_EQ(p->playWhole(c->clip, row.protection), c->reference);
        }
        // Once drained, a further empty input has nothing left and must say so.
        EXPECT_EQ(p->endOfStream(), cdm::kNeedMoreData) << "a drain with nothing held back";
    }
}

TEST_F(VideoDecodeTest, DecodesVp9SuperframesLikeFfmpeg) {
    REQUIRE_CLIP(c, ClipKind::kVp9);
    // Alt-ref frames: some packets are superframes, a hidden frame and a shown one.
    size_t superframes = 0;
    for (const ClipPacket& packet : c->clip.packets) {
        size_t indexSize = 0;
        // A packet counts as a superframe when its index lists more than one frame.
        superframes += vp9Frames(packet.data, indexSize).size() > 1 ? 1 : 0;
    }
    ASSERT_GT(superframes, 0u) << "no superframe in the clip";
    // One picture a packet, in packet order, carrying its timestamp.
    ASSERT_EQ(c->reference.size(), c->clip.packets.size());
    // VP9 has no reordering here: the hidden frame of a superframe shows nothing, so each packet
    // yields one picture, in packet order.
    for (size_t i = 0; i < c->reference.size(); ++i) {
        EXPECT_EQ(c->reference[i].timestamp, c->clip.packets[i].timestamp);
        EXPECT_EQ(c->reference[i].width, c->width);
        EXPECT_EQ(c->reference[i].height, c->height);
    }
    // vpcC as MP4 stores it: version 1, profile 0, level 1, 8 bits 4:2:0.
    const Bytes vpcc = fromHex("01000000 000a8202 02020000");
    struct Row {
        const char* name;
        int version;
        Protection protection;
        Bytes extraData;
    };
    // Rows cover both encryption schemes, clear input and both extra-data cases, the vpcC record
    // and none.
    const Row rows[] = {
        {"version 10, cenc, vpcC extra data", 10, Protection::kEncrypted, vpcc},
        {"version 11, cbcs", 11, Protection::kCbcs, {}},
        {"version 10, clear frames marked unencrypted", 10, Protection::kUnencryptedScheme, {}},
        {"version 9, encrypted and clear in turn", 9, Protection::kAlternating, vpcc},
        {"version 8, clear without an IV", 8, Protection::kClearNoIv, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Player> p = player(row.version);
        ASSERT_EQ(p->configure(cdm::kCodecVp9, row.extraData), cdm::kSuccess);
        for (int pass = 1; pass <= 2; ++pass) {
            SCOPED_TRACE("pass " + std::to_string(pass));
            EXPECT_EQ(p->playWhole(c->clip, row.protection), c->reference);
        }
        EXPECT_EQ(p->endOfStream(), cdm::kNeedMoreData);
    }
}

TEST_F(VideoDecodeTest, StartingOverDropsOrDeliversWhatIsHeldBack) {
    REQUIRE_CLIP(c, ClipKind::kColour);
    const Bytes avcc = extraDataAs(c->clip.extraData, ExtraData::kAvcc);
    // I P B B: the decoder holds pictures back after these.
    const size_t prefix = 4;
    // The pictures a complete decode of the first four packets gives, held-back ones included.
    const std::vector<Picture> prefixPictures = referenceDecode(c->clip, prefix);
    constexpr size_t kAll = SIZE_MAX;
    struct Row {
        const char* name;
        std::function<void(Player&)> startOver;
        // 0 means every held-back picture is dropped, and kAll means every one comes out.
        size_t heldBackOut;  // how many held-back pictures it lets out
    };
    const Row rows[] = {
        {"ResetDecoder", [](Player& p) { p.resetDecoder(); }, 0},
        {"InitializeVideoDecoder again",
         [&](Player& p) { EXPECT_EQ(p.configure(cdm::kCodecH264, avcc), cdm::kSuccess); }, 0},
        {"DeinitializeDecoder, then InitializeVideoDecoder",
         [&](Player& p) {
             p.deinitializeDecoder();
             // With the decoder deinitialized, even an empty input is a decode error.
             EXPECT_EQ(p.endOfStream(), cdm::kDecodeError) << "no decoder";
             // This row reconfigures with the Annex B extra data, while the previous row uses
             // avcC.
             EXPECT_EQ(p.configure(cdm::kCodecH264, c->clip.extraData), cdm::kSuccess);
         },
         0},
        {"a drain", [](Player& p) { p.drain(); }, kAll},
        // A host that seeks without ResetDecoder.
        {"new data in the middle of a drain",
         [](Player& p) { EXPECT_EQ(p.endOfStream(), cdm::kSuccess); }, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Player> p = player();
        ASSERT_EQ(p->configure(cdm::kCodecH264, c->clip.extraData), cdm::kSuccess);
        p->feed(c->clip, Protection::kEncrypted, prefix);
        // early counts the pictures already out before starting over. At least two must still be
        // held back, so dropping can be told apart from delivering.
        const size_t early = p->pictures.size();
        ASSERT_LT(early + 1, prefixPictures.size()) << "too little held back to drop";

        row.startOver(*p);
        // For the dropping rows, one more empty input must find nothing held back.
        if (row.heldBackOut == 0) {
            EXPECT_EQ(p->endOfStream(), cdm::kNeedMoreData) << "held-back pictures came out";
        }
        // For example, if early = 1 and the prefix gives 4 pictures, the mid-drain row expects 2
        // in all and a drain expects all 4.
        const size_t out = early + std::min(row.heldBackOut, prefixPictures.size() - early);
        EXPECT_EQ(p->pictures,
                  std::vector<Picture>(prefixPictures.begin(),
                                       prefixPictures.begin() + static_cast<ptrdiff_t>(out)));

        // Whatever came before, the whole clip must then play from the start exactly like the
        // reference.
        EXPECT_EQ(p->playWhole(c->clip, Protection::kEncrypted), c->reference);
    }
}

TEST_F(VideoDecodeTest, FailedInputsLeaveTheDecoderWorking) {
    REQUIRE_CLIP(c, ClipKind::kColour);
    // The first packet encrypted with seed 7 is the base input that each row changes in one way.
    const HostInput good = encrypted(c->clip.packets[0], 7);
    struct Row {
        const char* name;
        std::function<void(HostInput&, FakeHost&)> change;
        cdm::Status expected;
    };
    const Row rows[] = {
        {"unknown key id", [](HostInput& in, FakeHost&) { in.keyId[0] ^= 1; }, cdm::kNoKey},
        {"no key id with an IV", [](HostInput& in, FakeHost&) { in.keyId.clear(); }, cdm::kNoKey},
        {"subsamples one byte short",
         [](HostInput& in, FakeHost&) { in.subsamples.back().cipher_bytes -= 1; },
         cdm::kDecryptError},
        {"subsamples one byte long",
         [](HostInput& in, FakeHost&) { in.subsamples.front().clear_bytes += 1; },
         cdm::kDecryptError},
        {"IV of 12 bytes", [](HostInput& in, FakeHost&) { in.iv.resize(12); }, cdm::kDecryptError},
        {"cbcs with an 8-byte IV",
         [](HostInput& in, FakeHost&) {
             in.scheme = cdm::EncryptionScheme::kCbcs;
             in.pattern = {1, 9};
             in.iv.resize(8);
         },
         cdm::kDecryptError},
        {"data null with a size", [](HostInput& in, FakeHost&) { in.nullData = true; },
         cdm::kDecryptError},
        {"host allocates nothing",
         [](HostInput&, FakeHost& h) { h.setAllocation(FakeHost::Allocation::kNull); },
         cdm::kDecodeError},
        {"host buffer one byte too small",
         [](HostInput&, FakeHost& h) { h.setAllocation(FakeHost::Allocation::kTooSmall); },
         cdm::kDecodeError},
    };
    std::unique_ptr<Player> p = player();
    ASSERT_EQ(p->configure(cdm::kCodecH264, c->clip.extraData), cdm::kSuccess);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Allocation is reset before each change, because a row's change may switch the host to a
        // failing mode.
        host_.setAllocation(FakeHost::Allocation::kPreset, region_.data(), kOutputRegion);
        HostInput in = good;
        row.change(in, host_);
        // Output failures: the decoder holds the first picture back for
        // reordering, so it comes out with the drain.
        if (row.expected == cdm::kDecodeError) {
            // For output failures the unchanged input is sent, and `in` is not used. The first
            // picture is held back, so allocation is first attempted by the drain call.
            ASSERT_EQ(p->send(good), cdm::kNeedMoreData);
            EXPECT_EQ(p->endOfStream(), row.expected);
        } else {
            EXPECT_EQ(p->send(in), row.expected);
        }
        // The normal allocation comes back before the replay, which proves the failure left the
        // decoder working. The reset afterwards leaves a clean decoder for the next row.
        host_.setAllocation(FakeHost::Allocation::kPreset, region_.data(), kOutputRegion);
        p->resetDecoder();
        EXPECT_EQ(p->playWhole(c->clip, Protection::kEncrypted), c->reference);
        p->resetDecoder();
    }
}

TEST_F(VideoDecodeTest, CorruptFramesNeverCrashIt) {
    REQUIRE_CLIP(c, ClipKind::kColour);
    REQUIRE_CLIP(vp9, ClipKind::kVp9);
    const Bytes& key = c->clip.packets[0].data;  // the IDR frame
    const Bytes& vp9Key = vp9->clip.packets[0].data;
    // A fixed linear congruential generator taking bits 16–23 of its state, so each seed always
    // gives the same bytes.
    auto bytes = [&](size_t count, uint8_t seed) {
        Bytes b(count);
        uint32_t state = seed;
        for (uint8_t& byte : b) {
            state = state * 1103515245 + 12345;
            byte = static_cast<uint8_t>(state >> 16);
        }
        return b;
    };
    struct Row {
        const char* name;
        const ClipAndReference* clip;
        Bytes frame;
        bool refused;  // nothing FFmpeg could conceal: it must be reported
    };
    Bytes scrambled = key;
    // From a third of the way in, every 7th byte is XORed with 0x5a, so the start code and headers
    // at the front stay intact.
    for (size_t i = key.size() / 3; i < key.size(); i += 7) {
        scrambled[i] ^= 0x5a;
    }
    // 0x65 is a NAL header with type 5, an IDR slice, followed by 300 noise bytes as its body.
    Bytes badSlice = {0, 0, 0, 1, 0x65};  // an IDR slice header of garbage
    const Bytes noise = bytes(300, 3);
    badSlice.insert(badSlice.end(), noise.begin(), noise.end());
    // A superframe whose index lists frames longer than the sample.
    Bytes overlong;
    for (const ClipPacket& packet : vp9->clip.packets) {
        size_t indexSize = 0;
        if (vp9Frames(packet.data, indexSize).size() > 1) {
            overlong = packet.data;
            // Flips bit 7 of the low byte of the first listed frame size, so the sizes no longer
            // add up to the sample. With no superframe in the clip, overlong stays empty and the
            // emptiness check fails that row.
            overlong[overlong.size() - indexSize + 1] ^= 0x80;
            break;
        }
    }
    Bytes noMarker = bytes(2000, 2);
    // Clearing the top two bits wipes the 2-bit frame marker that opens every VP9 frame.
    noMarker[0] &= 0x3f;
    const Row rows[] = {
        {"noise without a start code", c, bytes(2000, 1), true},
        {"a lone start code", c, {0, 0, 0, 1}, true},
        {"an IDR frame cut short", c, Bytes(key.begin(), key.begin() + key.size() / 2), false},
        {"an IDR frame with its slice data scrambled", c, scrambled, false},
        {"a slice of garbage", c, badSlice, true},
        {"VP9 noise", vp9, bytes(2000, 2), false},
        {"no VP9 frame marker", vp9, noMarker, true},
        {"a VP9 key frame cut short", vp9,
         Bytes(vp9Key.begin(), vp9Key.begin() + vp9Key.size() / 2), false},
        {"a superframe index overrunning its sample", vp9, overlong, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.frame.empty());
        const Clip& clip = row.clip->clip;
        std::unique_ptr<Player> p = player();
        ASSERT_EQ(p->configure(clip.packets[0].codec, clip.extraData), cdm::kSuccess);
        // In the middle of a stream, as a damaged file would have it.
        std::vector<cdm::Status> statuses;
        for (size_t i = 0; i < clip.packets.size(); ++i) {
            // Packet 2 is swapped for the corrupt frame, sent clear under kUnencrypted and
            // carrying packet 2's timestamp.
            HostInput in = protect(clip.packets[i], Protection::kEncrypted, i);
            if (i == 2) {
                in = clear(row.frame, in.timestamp, cdm::EncryptionScheme::kUnencrypted);
            }
            statuses.push_back(p->send(in));
        }
        // The drain stops at kNeedMoreData or after 64 calls; the final status must be
        // kNeedMoreData.
        for (int call = 0; call < 64 && statuses.back() != cdm::kNeedMoreData; ++call) {
            statuses.push_back(p->endOfStream());
        }
        for (cdm::Status status : statuses) {
            EXPECT_TRUE(status == cdm::kSuccess || status == cdm::kNeedMoreData ||
                        status == cdm::kDecodeError)
                << status;
        }
        // For refused rows the corrupt call itself must report the failure, not merely be
        // concealed.
        if (row.refused) {
            EXPECT_EQ(statuses[2], cdm::kDecodeError);
        }
        EXPECT_EQ(statuses.back(), cdm::kNeedMoreData);

        // After a reset, the whole clip sent clear must match FFmpeg, so the corruption left no
        // lasting damage.
        p->resetDecoder();
        EXPECT_EQ(p->playWhole(clip, Protection::kClearNoIv), row.clip->reference);
    }
}

TEST_F(VideoDecodeTest, RefusesPicturesThatAreNot8Bit420) {
    struct Row {
        AVPixelFormat format;
        const char* profile;
    };
    const Row rows[] = {
        {AV_PIX_FMT_YUV444P, "high444"},
        {AV_PIX_FMT_YUV422P, "high422"},
        {AV_PIX_FMT_YUV420P10LE, "high10"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.profile);
        const std::optional<Clip> clip = encode(64, 48, row.format, 3, row.profile);
        // GTEST_SKIP inside the loop ends the whole test, so the rows after a missing profile are
        // skipped too.
        if (!clip) {
            GTEST_SKIP() << "FFmpeg here cannot encode H.264 " << row.profile;
        }
        std::unique_ptr<Player> p = player();
        ASSERT_EQ(p->configure(cdm::kCodecH264, clip->extraData), cdm::kSuccess);
        std::vector<cdm::Status> statuses;
        for (size_t i = 0; i < clip->packets.size(); ++i) {
            statuses.push_back(p->send(protect(clip->packets[i], Protection::kEncrypted, i)));
        }
        // Up to 8 drain calls gather refusals for pictures still held back.
        for (int call = 0; call < 8 && statuses.back() != cdm::kNeedMoreData; ++call) {
            statuses.push_back(p->endOfStream());
        }
        // One refusal a picture, and nothing allocated for any.
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), cdm::kDecodeError),
                  static_cast<ptrdiff_t>(clip->packets.size()));
        EXPECT_EQ(statuses.back(), cdm::kNeedMoreData);
        EXPECT_TRUE(p->pictures.empty());
        // No picture may reach Allocate: formats are refused before any output buffer is
        // requested.
        EXPECT_TRUE(host_.eventsOf("allocate").empty());
    }
}

TEST_F(VideoDecodeTest, RefusesOtherCodecsAndBrokenExtraData) {
    REQUIRE_CLIP(c, ClipKind::kColour);
    Bytes truncated = extraDataAs(c->clip.extraData, ExtraData::kAvcc);
    // The last 4 bytes of the avcC record are the High profile tail, so cutting 10 bytes removes 6
    // from the PPS.
    truncated.resize(truncated.size() - 10);  // into the PPS
    struct Row {
        const char* name;
        cdm::VideoCodec codec;
        cdm::VideoCodecProfile profile;
        Bytes extraData;
    };
    const Row rows[] = {
        {"VP8", cdm::kCodecVp8, cdm::kProfileNotNeeded, {}},
        {"VP9 under an H.264 profile", cdm::kCodecVp9, cdm::kH264ProfileHigh, {}},
        {"VP9 without a profile", cdm::kCodecVp9, cdm::kUnknownVideoCodecProfile, {}},
        {"VP9 profile value past the enumeration",
         cdm::kCodecVp9,
         static_cast<cdm::VideoCodecProfile>(13),
         {}},
        {"unknown codec", cdm::kUnknownVideoCodec, cdm::kH264ProfileHigh, {}},
        {"codec value past the enumeration",
         static_cast<cdm::VideoCodec>(77),
         cdm::kH264ProfileHigh,
         {}},
        {"H.264 with a truncated avcC record", cdm::kCodecH264, cdm::kH264ProfileHigh, truncated},
    };
    std::unique_ptr<Player> p = player(9);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a working H.264 decoder, then tries the bad configuration on top of
        // it.
        ASSERT_EQ(p->configure(cdm::kCodecH264, c->clip.extraData), cdm::kSuccess);
        EXPECT_EQ(p->configure(row.codec, row.extraData, row.profile), cdm::kInitializationError);
        // An IDR packet on a working decoder would give kNeedMoreData. kDecodeError shows that no
        // decoder remains after the refused configuration.
        EXPECT_EQ(p->send(protect(c->clip.packets[0], Protection::kClearNoIv, 0)),
                  cdm::kDecodeError)
            << "the refused configuration left the last decoder in place";
    }
}

TEST_F(VideoDecodeTest, TraceShowsInputsAndPictures) {
    REQUIRE_CLIP(c, ClipKind::kOddMonochrome);
    const std::string path =
        testing::TempDir() + "clearkeycdm_video_trace_" + std::to_string(getpid()) + ".log";
    // Any file left from an earlier run is removed, so only this run's trace lines are read.
    std::remove(path.c_str());
    {
        // The inner block ends the player and the variable before the file is read.
        ScopedEnv trace("CLEARKEY_CDM_TRACE", path.c_str());
        std::unique_ptr<Player> p = player(10);
        ASSERT_EQ(p->configure(cdm::kCodecH264, c->clip.extraData), cdm::kSuccess);
        ASSERT_EQ(p->playWhole(c->clip, Protection::kAlternating), c->reference);
    }
    std::vector<std::string> decodes;
    std::string configure;
    for (const std::string& line : readLines(path)) {
        if (line.rfind("DecryptAndDecodeFrame ", 0) == 0) {
            // "DecryptAndDecodeFrame " is 22 characters long, so the search skips the instance
            // field that starts there. The kept text begins with the space after it.
            decodes.push_back(line.substr(line.find(' ', 22)));  // past the instance
        }
        if (line.rfind("InitializeVideoDecoder ", 0) == 0) {
            // "InitializeVideoDecoder " is 23 characters long, with the same skip of the instance
            // field.
            configure = line.substr(line.find(' ', 23));
        }
    }
    std::remove(path.c_str());

    // The version 10 configuration as traced: the zero coded size the player sends, the extra
    // data's length and its first 16 bytes.
    EXPECT_EQ(configure,
              " codec=2 profile=5 format=2 coded_width=0 coded_height=0 extra_data_size=" +
                  std::to_string(c->clip.extraData.size()) + " extra_data_head=" +
                  toHex(c->clip.extraData.data(), 16) + " encryption_scheme=1 status=0");
    ASSERT_GE(decodes.size(), 2u);
    // One successful decode line per reference picture.
    EXPECT_EQ(std::count_if(decodes.begin(), decodes.end(),
                            [](const std::string& l) { return l.find(" status=0 ") != l.npos; }),
              static_cast<ptrdiff_t>(c->reference.size()));
    // The first packet is encrypted; its head is the start code and the
    // clear NAL header, then cipher text.
    const HostInput first = protect(c->clip.packets[0], Protection::kAlternating, 0);
    std::string table;
    for (const cdm::SubsampleEntry& e : first.subsamples) {
        table += (table.empty() ? "" : ",") + std::to_string(e.clear_bytes) + ":" +
                 std::to_string(e.cipher_bytes);
    }
    EXPECT_EQ(decodes[0],
              " data=set data_size=" + std::to_string(first.data.size()) +
                  " key_id_size=16 key_id=" KID " iv_size=16 iv=" + toHex(first.iv.data(), 16) +
                  " num_subsamples=" + std::to_string(first.subsamples.size()) + " subsamples=" +
                  table + " encryption_scheme=1 pattern_crypt=0 pattern_skip=0 timestamp=" +
                  std::to_string(first.timestamp) + " data_head=" + toHex(first.data.data(), 16) +
                  " status=1");
    // The last picture comes out of the drain: 175x143 in a buffer of
    // 176*143 + 2*88*72 bytes.
    const std::string& last = decodes[decodes.size() - 2];
    // The offsets follow FakeFrame::picture's layout: U at 176·143 = 25168, V at 25168 + 88·72 =
    // 31504, size 31504 + 6336 = 37840.
    EXPECT_EQ(last,
              " data=null data_size=0 key_id_size=0 key_id= iv_size=0 iv= num_subsamples=0"
              " subsamples= encryption_scheme=0 pattern_crypt=0 pattern_skip=0 timestamp=0"
              " data_head= status=0 frame_width=175 frame_height=143 stride_y=176"
              " stride_u=88 stride_v=88 offset_u=25168 offset_v=31504 frame_timestamp=" +
                  std::to_string(c->reference.back().timestamp) + " frame_size=37840");
    EXPECT_NE(decodes.back().find(" status=1"), std::string::npos);
}

}  // namespace
