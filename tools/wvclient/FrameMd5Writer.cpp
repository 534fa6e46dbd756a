#include "tools/wvclient/FrameMd5Writer.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace wvclient {

FrameMd5Writer::~FrameMd5Writer() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

bool FrameMd5Writer::open(const std::string& path,
                          const std::string& mediaType,
                          const std::string& codec,
                          const std::string& dimensions,
                          std::string& problem) {
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
        problem = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    std::fprintf(file_, "#format: frame checksums\n#version: 2\n#hash: MD5\n#tb 0: 1/90000\n");
    std::fprintf(file_, "#media_type 0: %s\n#codec_id 0: %s\n", mediaType.c_str(), codec.c_str());
    if (!dimensions.empty()) {
        std::fprintf(file_, "#dimensions 0: %s\n#sar 0: 1/1\n", dimensions.c_str());
    }
    std::fprintf(file_, "#stream#, dts,        pts, duration,     size, hash\n");
    return true;
}

void FrameMd5Writer::add(int64_t pts90k, int64_t duration90k, size_t size, const std::string& md5) {
    std::fprintf(file_, "0, %10" PRId64 ", %10" PRId64 ", %8" PRId64 ", %8zu, %s\n", pts90k, pts90k,
                 duration90k, size, md5.c_str());
}

bool FrameMd5Writer::close(std::string& problem) {
    if (file_ == nullptr) {
        return true;
    }
    const bool failed = std::ferror(file_) != 0;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (failed || !closed) {
        problem = "writing " + path_ + " failed";
        return false;
    }
    return true;
}

}  // namespace wvclient
