#include "clearkeycdm/VideoDecoder.h"

#include "clearkeycdm/FfmpegVideoDecoder.h"

std::unique_ptr<VideoDecoder> createVideoDecoder(cdm::VideoCodec codec, unsigned threads) {
    if (codec == cdm::kCodecH264 || codec == cdm::kCodecVp9) {
        return std::make_unique<FfmpegVideoDecoder>(threads);
    }
    return nullptr;
}
