#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A short H.264 clip made with the ffmpeg command-line tool, 'cenc'-encrypted
// by ffmpeg's own MP4 muxer, then taken apart with libavformat into what a
// media player would send the daemon. The clear clip is decoded with
// libavcodec for the pictures every decoder of it must reproduce.
namespace videoclip {

using Bytes = std::vector<uint8_t>;

struct Subsample {
    uint32_t clear;
    uint32_t cipher;
};

// One compressed frame as the player hands it over.
struct Packet {
    Bytes data;  // length-prefixed NAL units, as stored in the MP4 file
    int64_t pts90k;
    Bytes iv;                           // empty when the frame is not encrypted
    std::vector<Subsample> subsamples;  // empty: the whole frame is clear
    bool keyFrame;
};

// A reference picture, in output order.
struct Picture {
    std::string md5;  // of the I420 planes, rows of their visible width only
    int64_t pts90k;
};

struct ClipRequest {
    int width;
    int height;
    int frames;
    // Extra libx264 options, e.g. "-preset veryfast".
    std::string encoderOptions;
};

struct Clip {
    int width = 0;
    int height = 0;
    Bytes parameterSets;  // SPS and PPS, each behind 00 00 00 01
    std::vector<Packet> packets;
    std::vector<Picture> pictures;
};

enum class Outcome {
    kMade,
    kToolMissing,  // no ffmpeg, or one without libx264: nothing to test with
    kFailed,
};

// Makes and reads the clip in a fresh directory under /tmp, removed again
// before returning. `problem` tells what went wrong otherwise.
Outcome makeEncryptedClip(const ClipRequest& request,
                          const Bytes& key,
                          const Bytes& keyId,
                          Clip& clip,
                          std::string& problem);

// MD5 of an I420 picture, each plane read row by row from its own stride.
std::string pictureMd5(const uint8_t* y,
                       size_t yStride,
                       const uint8_t* u,
                       size_t uStride,
                       const uint8_t* v,
                       size_t vStride,
                       int width,
                       int height);

// Microseconds of a 90 kHz pts, truncated toward zero as the daemon converts it.
inline int64_t microseconds(int64_t pts90k) {
    return pts90k * 100 / 9;
}

}  // namespace videoclip
