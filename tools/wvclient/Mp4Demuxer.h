#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "WidevineClient.h"

struct AVFormatContext;
struct AVPacket;

namespace wvclient {

using Bytes = std::vector<uint8_t>;

enum class Track { kVideo, kAudio };

// One sample as the daemon takes it: the data as stored in the file
// (length-prefixed NAL units for H.264, a frame or superframe for VP9), and
// how it is encrypted.
struct Sample {
    Track track = Track::kVideo;
    Bytes data;
    int64_t pts90k = 0;
    int64_t duration90k = 0;
    Bytes keyId;  // empty when the sample is clear
    Bytes iv;
    std::vector<widevine::Subsample> subsamples;  // empty: the whole sample is encrypted
    // 'cenc' or 'cbcs' with its pattern; the key id is keyId above.
    widevine::Encryption::Scheme scheme = widevine::Encryption::Scheme::kCenc;
    uint8_t cryptBlocks = 0;
    uint8_t skipBlocks = 0;
};

struct VideoInfo {
    // The protocol's codec value: WidevineClient::kCodecH264 or kCodecVp9.
    uint8_t codec = 0;
    int width = 0;
    int height = 0;
    // H.264: SPS and PPS, each behind 00 00 00 01. VP9: a vpcC record.
    Bytes extraData;
    int frameRateNum = 25;
    int frameRateDen = 1;
    int64_t frameCount = 0;  // 0 when the file does not say
};

// A PSSH the file carries: system id and the data inside the box.
struct ProtectionHeader {
    Bytes systemId;
    Bytes data;
};

// Reads an MP4 file, plain or fragmented, with libavformat: the H.264 or VP9
// track and the first audio track, with each sample's encryption side data.
class Mp4Demuxer {
public:
    ~Mp4Demuxer();

    // False with `problem` set when the file cannot be used.
    bool open(const std::string& path, std::string& problem);

    const VideoInfo& video() const { return video_; }
    bool hasAudio() const { return audioStream_ >= 0; }
    const std::string& audioCodec() const { return audioCodec_; }
    const std::vector<ProtectionHeader>& protectionHeaders() const { return headers_; }
    // The key ids of the first encrypted sample of each track, in order, once.
    const std::vector<Bytes>& keyIds() const { return keyIds_; }

    // False at the end of the file; `problem` is set when reading failed, or
    // when the file ended before every sample its index lists.
    bool next(Sample& sample, std::string& problem);

private:
    // What the file's index lists of a track, against what could be read.
    struct Tally {
        std::vector<int> listedSizes;  // per sample, noted before the sample is read
        int64_t read = 0;
    };

    Tally& tally(int streamIndex) {
        return streamIndex == videoStream_ ? videoTally_ : audioTally_;
    }
    void noteListedSamples();
    // Empty when every sample the index lists was read.
    std::string missingSamples() const;
    // Reads one sample of a wanted track into the look-ahead queue; false at the end.
    bool readAhead(std::string& problem);
    bool convert(AVPacket* packet, Sample& sample, std::string& problem);
    void collectHeaders(const uint8_t* sideData, size_t size);

    AVFormatContext* input_ = nullptr;
    int videoStream_ = -1;
    int audioStream_ = -1;
    VideoInfo video_;
    std::string audioCodec_;
    std::vector<ProtectionHeader> headers_;
    std::vector<Bytes> keyIds_;
    std::deque<Sample> ahead_;
    bool ended_ = false;
    std::string path_;
    Tally videoTally_;
    Tally audioTally_;
};

}  // namespace wvclient
