/*
 * File helpers for the checker tests: reading a file's bytes under the library size cap, writing
 * bytes to a file, and a temporary directory that is removed when it goes out of scope. Failures
 * are reported as gtest failures in the calling test, not as exceptions.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tools/check-cdm/FileBytes.h"

namespace checkcdm {

inline std::vector<uint8_t> fileBytes(const std::string& path) {
    std::string error;
    // When the read fails, this records a failure with the error text and returns an empty vector.
    auto bytes = readFileBytes(path, kMaxLibraryBytes, &error);
    EXPECT_TRUE(bytes) << path << ": " << error;
    return bytes ? *bytes : std::vector<uint8_t>{};
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // An ASSERT in a void helper returns only from the helper, and the calling test goes on.
    ASSERT_TRUE(out.good()) << path;
}

// A fresh directory under TMPDIR, removed with everything in it.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        const char* base = getenv("TMPDIR");
        // An empty TMPDIR falls back to /tmp, just like an unset one. mkdtemp fills in the XXXXXX
        // within the buffer itself.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/check-cdm-XXXXXX";
        // If mkdtemp fails, path_ stays empty, which also keeps the destructor from removing
        // anything.
        path_ = mkdtemp(pattern.data()) ? pattern : "";
        EXPECT_FALSE(path_.empty());
    }
    ~TemporaryDirectory() {
        if (!path_.empty()) {
            (void)!system(("rm -rf '" + path_ + "'").c_str());
        }
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

private:
    std::string path_;
};

}  // namespace checkcdm
