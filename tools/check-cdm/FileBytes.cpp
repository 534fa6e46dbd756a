/*
 * Reads at most a given number of bytes of a regular file into memory. The descriptor is closed on
 * every path, and any open, fstat or read failure becomes strerror text in *error.
 */
#include "tools/check-cdm/FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace checkcdm {

std::optional<std::vector<uint8_t>> readFileBytes(const std::string& path,
                                                  uint64_t maxBytes,
                                                  std::string* error,
                                                  bool* tooLarge) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::strerror(errno);
        return std::nullopt;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = std::strerror(errno);
        close(fd);
        return std::nullopt;
    }
    // Directories and other non-regular files are refused before any read, each with its own
    // message.
    if (!S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
        close(fd);
        return std::nullopt;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // tooLarge may be null. When given, it says whether the file held more than maxBytes, while
    // the read still returns the first maxBytes: a 10-byte file with maxBytes 4 gives 4 bytes and
    // true.
    if (tooLarge) {
        *tooLarge = size > maxBytes;
    }
    std::vector<uint8_t> bytes(size < maxBytes ? size : maxBytes);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = std::strerror(errno);
            close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;  // shrank while we read
        }
        done += static_cast<size_t>(n);
    }
    // Cut to what was actually read, so a file that shrank after fstat yields its shorter
    // contents, not trailing zeros.
    bytes.resize(done);
    close(fd);
    return bytes;
}

}  // namespace checkcdm
