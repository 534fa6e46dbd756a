#pragma once

#include <cstdint>
#include <string>

#include "tools/wvclient/OutputFile.h"

namespace wvclient {

// One MD5 line per picture or packet, in the layout of FFmpeg's framemd5
// muxer, so the file can be compared with `ffmpeg -f framemd5` output.
// Time base 1/90000.
class FrameMd5Writer {
public:
    // `dimensions` is "WxH" for video, empty for audio.
    bool open(const std::string& path,
              const std::string& mediaType,
              const std::string& codec,
              const std::string& dimensions,
              std::string& problem);
    bool isOpen() const { return file_.isOpen(); }
    void add(int64_t pts90k, int64_t duration90k, size_t size, const std::string& md5);
    // False with `problem` set when anything failed to reach the file.
    bool close(std::string& problem) { return file_.close(problem); }
    bool commit(std::string& problem) { return file_.commit(problem); }

private:
    OutputFile file_;
};

}  // namespace wvclient
