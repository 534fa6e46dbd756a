#include "clearkeycdm/VideoDecoder.h"

std::unique_ptr<VideoDecoder> createVideoDecoder() {
    return nullptr;
}
