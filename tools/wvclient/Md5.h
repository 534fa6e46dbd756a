/*
 * Wraps libavutil's MD5 context. Construction allocates and initialises it, update can be fed data
 * in any number of pieces, and hex finishes the digest and returns its 16 bytes as hex. Copying is
 * deleted so that only one object ever frees the context.
 */
#pragma once

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/Hex.h"

namespace wvclient {

// Incremental MD5, as lowercase hex.
class Md5 {
public:
    Md5() : context_(av_md5_alloc()) { av_md5_init(context_); }
    ~Md5() { av_free(context_); }
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void update(const uint8_t* data, size_t size) { av_md5_update(context_, data, size); }

    // This finishes the digest, so it belongs after the last update.
    std::string hex() {
        uint8_t digest[16];
        av_md5_final(context_, digest);
        return widevine::toHex(digest, sizeof(digest));
    }

private:
    AVMD5* context_;
};

}  // namespace wvclient
