#pragma once

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include <cstddef>
#include <cstdint>
#include <string>

namespace wvclient {

// Incremental MD5, as lowercase hex.
class Md5 {
public:
    Md5() : context_(av_md5_alloc()) { av_md5_init(context_); }
    ~Md5() { av_free(context_); }
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void update(const uint8_t* data, size_t size) { av_md5_update(context_, data, size); }

    std::string hex() {
        static const char kDigits[] = "0123456789abcdef";
        uint8_t digest[16];
        av_md5_final(context_, digest);
        std::string text;
        for (uint8_t byte : digest) {
            text += kDigits[byte >> 4];
            text += kDigits[byte & 15];
        }
        return text;
    }

private:
    AVMD5* context_;
};

}  // namespace wvclient
