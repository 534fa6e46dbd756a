/*
 * Writes an FFmpeg framemd5-style checksum file through OutputFile. open writes the header lines
 * and the column heading: format, MD5 hash, 1/90000 time base, media type and codec, and for video
 * the dimensions with a 1/1 aspect ratio. After that, each add appends one row for stream 0. add
 * writes to the file handle without checking it, so it assumes open succeeded.
 */
#include "tools/wvclient/FrameMd5Writer.h"

#include <cinttypes>

namespace wvclient {

bool FrameMd5Writer::open(const std::string& path,
                          const std::string& mediaType,
                          const std::string& codec,
                          const std::string& dimensions,
                          std::string& problem) {
    if (!file_.open(path, problem)) {
        return false;
    }
    FILE* out = file_.get();
    std::fprintf(out, "#format: frame checksums\n#version: 2\n#hash: MD5\n#tb 0: 1/90000\n");
    std::fprintf(out, "#media_type 0: %s\n#codec_id 0: %s\n", mediaType.c_str(), codec.c_str());
    if (!dimensions.empty()) {
        std::fprintf(out, "#dimensions 0: %s\n#sar 0: 1/1\n", dimensions.c_str());
    }
    std::fprintf(out, "#stream#, dts,        pts, duration,     size, hash\n");
    return true;
}

void FrameMd5Writer::add(int64_t pts90k, int64_t duration90k, size_t size, const std::string& md5) {
    // The pts is written as both the dts and the pts column, in right-aligned fixed-width fields.
    // For example, pts 3003, duration 3003 and 1500 bytes give a row of 0, then 3003 twice in
    // 10-wide columns, then 3003 and 1500 in 8-wide columns, then the hash.
    std::fprintf(file_.get(), "0, %10" PRId64 ", %10" PRId64 ", %8" PRId64 ", %8zu, %s\n", pts90k,
                 pts90k, duration90k, size, md5.c_str());
}

}  // namespace wvclient
