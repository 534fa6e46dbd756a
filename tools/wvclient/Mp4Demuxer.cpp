/*
 * Demuxes an MP4 with libavformat into Samples. open picks the best video stream, which must be
 * H.264 or VP9, and the best audio stream, and gathers PSSH data. It then reads ahead until each
 * track shows a key id or 500 samples are queued, and for VP9 derives the vpcC record from the
 * first video frame. next serves queued samples first and then reads on through readAhead, which
 * converts each packet's timing to 90 kHz and copies its encryption data. Index sizes are noted
 * before every read, so a file that ends early is reported as cut short rather than as a clean
 * end.
 */
#include "tools/wvclient/Mp4Demuxer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/encryption_info.h>
}

#include <algorithm>
#include <optional>

#include "protocol/AvcDecoderConfig.h"
#include "protocol/VpCodecConfig.h"
#include "tools/wvclient/Vp9FrameFormat.h"

namespace wvclient {

namespace {

// For example, pts 1001 in a 1/30000 time base becomes 1001 * 90000 / 30000 = 3003.
const AVRational k90kHz{1, 90000};

std::string averror(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

// The vpcC record of a VP9 track: the file's own when libavformat hands it
// over, else one made of what libavformat read of the track (the colour)
// and what the first frame's header says (profile, bit depth, subsampling).
Bytes vpCodecConfig(const AVCodecParameters& parameters, const Bytes* firstFrame) {
    // A negative extradata_size is read as 0, so the parse below sees no data.
    const auto size = static_cast<size_t>(std::max(parameters.extradata_size, 0));
    if (widevine::readVpCodecConfig(parameters.extradata, size)) {
        return Bytes(parameters.extradata, parameters.extradata + size);
    }
    widevine::VpCodecConfig config;
    // Values outside their range leave VpCodecConfig's defaults in place.
    if (parameters.profile >= 0 && parameters.profile <= 3) {
        config.profile = static_cast<uint8_t>(parameters.profile);
    }
    if (parameters.level > 0 && parameters.level <= UINT8_MAX) {
        config.level = static_cast<uint8_t>(parameters.level);
    }
    config.fullRange = parameters.color_range == AVCOL_RANGE_JPEG;
    config.colourPrimaries = static_cast<uint8_t>(parameters.color_primaries);
    config.transferCharacteristics = static_cast<uint8_t>(parameters.color_trc);
    config.matrixCoefficients = static_cast<uint8_t>(parameters.color_space);
    if (firstFrame != nullptr) {
        readVp9FrameFormat(firstFrame->data(), firstFrame->size(), config);
    }
    return widevine::vpCodecConfigRecord(config);
}

struct EncryptionInfoFreer {
    void operator()(AVEncryptionInfo* info) const { av_encryption_info_free(info); }
};
struct InitInfoFreer {
    void operator()(AVEncryptionInitInfo* info) const { av_encryption_init_info_free(info); }
};

}  // namespace

Mp4Demuxer::~Mp4Demuxer() {
    // avformat_close_input does nothing on a null context and nulls input_ after closing, so this
    // also runs correctly after a failed open.
    avformat_close_input(&input_);
}

bool Mp4Demuxer::open(const std::string& path, std::string& problem) {
    // The path is kept for the cut-short message built by missingSamples.
    path_ = path;
    input_ = avformat_alloc_context();
    if (input_ == nullptr) {
        problem = "out of memory";
        return false;
    }
    // Fragments must be read as the samples are: libavformat looks up a
    // sample's encryption data in the fragment it read last, so indexing
    // every fragment up front would give each sample the last fragment's.
    input_->flags |= AVFMT_FLAG_IGNIDX;
    // On failure avformat_open_input frees the context and nulls input_, so the destructor has
    // nothing left to close.
    if (int error = avformat_open_input(&input_, path.c_str(), nullptr, nullptr); error < 0) {
        problem = "cannot open " + path + ": " + averror(error);
        return false;
    }
    // With no video stream, av_find_best_stream returns a negative index. That index maps to
    // AV_CODEC_ID_NONE so the same check below reports it.
    videoStream_ = av_find_best_stream(input_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodecID codec =
        videoStream_ < 0 ? AV_CODEC_ID_NONE : input_->streams[videoStream_]->codecpar->codec_id;
    if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_VP9) {
        problem = path + " has no H.264 or VP9 video track";
        return false;
    }
    const AVStream* video = input_->streams[videoStream_];
    const AVCodecParameters* parameters = video->codecpar;
    if (codec == AV_CODEC_ID_VP9) {
        // extraData stays empty here. It is filled at the end of open, once the first video frame
        // is in the look-ahead queue.
        video_.codec = widevine::WidevineClient::kCodecVp9;  // extra data once a frame is read
    } else {
        // H.264 extradata is an avcC record. Failing to read it ends open, since the daemon gets
        // the parameter sets from it.
        std::optional<Bytes> parameterSets = widevine::annexBParameterSets(
            parameters->extradata, static_cast<size_t>(std::max(parameters->extradata_size, 0)));
        if (!parameterSets) {
            problem = path + ": the H.264 track has no readable avcC record";
            return false;
        }
        video_.codec = widevine::WidevineClient::kCodecH264;
        video_.extraData = std::move(*parameterSets);
    }
    video_.width = parameters->width;
    video_.height = parameters->height;
    video_.frameCount = video->nb_frames;
    // The average frame rate is preferred, then r_frame_rate. If neither has a positive numerator
    // and denominator, VideoInfo's default of 25/1 stays.
    const AVRational rate =
        video->avg_frame_rate.num > 0 ? video->avg_frame_rate : video->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
        video_.frameRateNum = rate.num;
        video_.frameRateDen = rate.den;
    }

    audioStream_ = av_find_best_stream(input_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (audioStream_ >= 0) {
        audioCodec_ = avcodec_get_name(input_->streams[audioStream_]->codecpar->codec_id);
    }
    // This is stream-level init info, which holds the PSSH boxes of the movie header. Each
    // stream's list is merged into headers_ without duplicates.
    for (int stream : {videoStream_, audioStream_}) {
        if (stream < 0) {
            continue;
        }
        size_t size = 0;
        const uint8_t* side = av_stream_get_side_data(input_->streams[stream],
                                                      AV_PKT_DATA_ENCRYPTION_INIT_INFO, &size);
        collectHeaders(side, size);
    }

    // The key ids come with the samples: read until each track has shown its
    // first encrypted one (or a few seconds of clear lead have gone by).
    bool videoSeen = false;
    // A file without audio counts as already seen, so the loop waits only for video.
    bool audioSeen = audioStream_ < 0;
    // The 500-sample cap bounds how much clear lead is buffered. The loop also stops when
    // readAhead returns false, at the end of the file or on an error that sets problem.
    while ((!videoSeen || !audioSeen) && ahead_.size() < 500 && readAhead(problem)) {
        const Sample& sample = ahead_.back();
        bool& seen = sample.track == Track::kVideo ? videoSeen : audioSeen;
        // Only the first encrypted sample of each track adds a key id. Later samples with other
        // ids are not collected here.
        if (!sample.keyId.empty() && !seen) {
            seen = true;
            // Duplicates are skipped, so video and audio sharing one key give a single entry.
            if (std::find(keyIds_.begin(), keyIds_.end(), sample.keyId) == keyIds_.end()) {
                keyIds_.push_back(sample.keyId);
            }
        }
    }
    if (video_.codec == widevine::WidevineClient::kCodecVp9) {
        // If the loop stopped before any video packet, there is no first frame. The record is then
        // built from the track parameters alone.
        const auto first = std::find_if(ahead_.begin(), ahead_.end(),
                                        [](const Sample& s) { return s.track == Track::kVideo; });
        video_.extraData =
            vpCodecConfig(*parameters, first != ahead_.end() ? &first->data : nullptr);
    }
    // A read error during read-ahead fails open even though samples were queued. Reaching the end
    // of the file does not.
    return problem.empty();
}

// The side data is parsed into a linked list, which the deleter frees once every entry has been
// copied. An entry equal in both system id and data to one already kept is skipped, so the same
// PSSH seen in the movie header and again in a fragment is kept once.
void Mp4Demuxer::collectHeaders(const uint8_t* sideData, size_t size) {
    if (sideData == nullptr || size == 0) {
        return;
    }
    std::unique_ptr<AVEncryptionInitInfo, InitInfoFreer> list(
        av_encryption_init_info_get_side_data(sideData, size));
    for (const AVEncryptionInitInfo* info = list.get(); info != nullptr; info = info->next) {
        ProtectionHeader header{Bytes(info->system_id, info->system_id + info->system_id_size),
                                Bytes(info->data, info->data + info->data_size)};
        const bool known = std::any_of(headers_.begin(), headers_.end(), [&](const auto& h) {
            return h.systemId == header.systemId && h.data == header.data;
        });
        if (!known) {
            headers_.push_back(std::move(header));
        }
    }
}

bool Mp4Demuxer::readAhead(std::string& problem) {
    if (ended_) {
        return false;
    }
    // One packet is allocated per call and reused across skipped packets of other streams. It is
    // unreferenced after each one.
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) {
        problem = "out of memory";
        return false;
    }
    bool got = false;
    while (!got) {
        // Sizes must be noted before each av_read_frame, because that read can shrink the index
        // entry of a truncated sample.
        noteListedSamples();
        const int error = av_read_frame(input_, packet);
        if (error == AVERROR_EOF) {
            ended_ = true;
            break;
        }
        if (error < 0) {
            problem = "reading the file failed: " + averror(error);
            ended_ = true;
            break;
        }
        // Packets of any other stream are dropped, and the loop reads on until a wanted one
        // arrives.
        if (packet->stream_index == videoStream_ || packet->stream_index == audioStream_) {
            Tally& counted = tally(packet->stream_index);
            const size_t index = static_cast<size_t>(counted.read);
            // For example, if the index listed 4000 bytes but the packet holds 2500, the sample
            // was cut off: reading stops without counting it. A sample beyond the noted entries is
            // not checked.
            if (index < counted.listedSizes.size() && packet->size < counted.listedSizes[index]) {
                // The end of the file cut this sample off; it counts as not read.
                ended_ = true;
                break;
            }
            // The sample is counted before conversion, so one whose encryption data cannot be read
            // still counts as read.
            ++counted.read;
            Sample sample;
            if (!convert(packet, sample, problem)) {
                ended_ = true;
                break;
            }
            ahead_.push_back(std::move(sample));
            got = true;
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return got;
}

bool Mp4Demuxer::convert(AVPacket* packet, Sample& sample, std::string& problem) {
    const AVStream* stream = input_->streams[packet->stream_index];
    sample.track = packet->stream_index == videoStream_ ? Track::kVideo : Track::kAudio;
    sample.data.assign(packet->data, packet->data + packet->size);
    // The dts is used when the pts is missing, and 0 when neither is known.
    const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    sample.pts90k = pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(pts, stream->time_base, k90kHz);
    sample.duration90k = av_rescale_q(packet->duration, stream->time_base, k90kHz);

    size_t size = 0;
    // Fragmented files may carry their PSSH boxes with the fragments.
    const uint8_t* side = av_packet_get_side_data(packet, AV_PKT_DATA_ENCRYPTION_INIT_INFO, &size);
    collectHeaders(side, size);
    // Only encrypted samples carry this side data. Without it the sample stays clear, with an
    // empty keyId.
    side = av_packet_get_side_data(packet, AV_PKT_DATA_ENCRYPTION_INFO, &size);
    if (side == nullptr) {
        return true;
    }
    std::unique_ptr<AVEncryptionInfo, EncryptionInfoFreer> info(
        av_encryption_info_get_side_data(side, size));
    if (!info) {
        problem = "unreadable encryption side data";
        return false;
    }
    // 'cbcs' brings its crypt and skip pattern. 'cenc' keeps the Sample defaults of kCenc with 0
    // and 0, and any other scheme is rejected.
    if (info->scheme == MKBETAG('c', 'b', 'c', 's')) {
        sample.scheme = widevine::Encryption::Scheme::kCbcs;
        sample.cryptBlocks = static_cast<uint8_t>(info->crypt_byte_block);
        sample.skipBlocks = static_cast<uint8_t>(info->skip_byte_block);
    } else if (info->scheme != MKBETAG('c', 'e', 'n', 'c')) {
        problem = "the file is encrypted with a scheme other than 'cenc' or 'cbcs'";
        return false;
    }
    sample.keyId.assign(info->key_id, info->key_id + info->key_id_size);
    sample.iv.assign(info->iv, info->iv + info->iv_size);
    // No subsamples leaves the list empty, which means the whole sample is encrypted.
    for (uint32_t i = 0; i < info->subsample_count; ++i) {
        sample.subsamples.push_back(
            {info->subsamples[i].bytes_of_clear_data, info->subsamples[i].bytes_of_protected_data});
    }
    return true;
}

// Only entries beyond those already noted are appended, so a size noted earlier is never replaced
// by a later, shrunk one. For example, with 120 sizes noted and 150 index entries after a new
// 'moof', entries 120 to 149 are added.
void Mp4Demuxer::noteListedSamples() {
    // libavformat shrinks a sample's index entry to what it could read of it,
    // so each size is noted while its sample is still unread: all of a plain
    // file's at once, a fragment's once its 'moof' has been read. A fragment's
    // first sample is listed and read in one call: a cut inside it shows only
    // in the count.
    for (int stream : {videoStream_, audioStream_}) {
        if (stream < 0) {
            continue;
        }
        AVStream* avStream = input_->streams[stream];
        std::vector<int>& sizes = tally(stream).listedSizes;
        const int listed = avformat_index_get_entries_count(avStream);
        for (int i = static_cast<int>(sizes.size()); i < listed; ++i) {
            sizes.push_back(avformat_index_get_entry(avStream, i)->size);
        }
    }
}

// The listed count is the larger of nb_frames and the index length. For example, reading 298 of
// 300 video samples gives "<path> is cut short: only 298 of the 300 video samples its index lists
// could be read".
std::string Mp4Demuxer::missingSamples() const {
    std::string missing;
    for (int stream : {videoStream_, audioStream_}) {
        if (stream < 0) {
            continue;
        }
        const Tally& tally = stream == videoStream_ ? videoTally_ : audioTally_;
        const int64_t listed =
            std::max<int64_t>(input_->streams[stream]->nb_frames,
                              avformat_index_get_entries_count(input_->streams[stream]));
        if (tally.read < listed) {
            missing += (missing.empty() ? "" : " and ") + std::to_string(tally.read) + " of the " +
                       std::to_string(listed) + (stream == videoStream_ ? " video" : " audio") +
                       " samples";
        }
    }
    return missing.empty()
               ? missing
               : path_ + " is cut short: only " + missing + " its index lists could be read";
}

bool Mp4Demuxer::next(Sample& sample, std::string& problem) {
    // Queued samples are served first. When reading stops without an error, missingSamples decides
    // whether the end was clean: an empty result means a normal end.
    if (ahead_.empty() && !readAhead(problem)) {
        if (problem.empty()) {
            problem = missingSamples();
        }
        return false;
    }
    sample = std::move(ahead_.front());
    ahead_.pop_front();
    return true;
}

}  // namespace wvclient
