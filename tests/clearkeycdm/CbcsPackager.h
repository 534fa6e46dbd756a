#pragma once

// 'cbcs' encryption as a packager does it, for tests to make their inputs
// without the code under test: per cipher run, the blocks the pattern
// protects are gathered, encrypted as one plain AES-128-CBC chain from the
// IV, and put back.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cdm/ContentDecryptionModule.h"
#include "protocol/Bytes.h"

namespace cbcs_packager {

constexpr size_t kBlock = 16;

// Whether block `index` of a cipher run is encrypted: the first `crypt` of
// every crypt + skip; under 0:0 all of them.
inline bool protectedBlock(size_t index, cdm::Pattern pattern) {
    const size_t period = size_t{pattern.crypt_byte_block} + pattern.skip_byte_block;
    return period == 0 || index % period < pattern.crypt_byte_block;
}

inline Bytes cbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& plain) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    Bytes cipher(plain.size());
    int written = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()),
              1);
    EXPECT_EQ(EVP_CIPHER_CTX_set_padding(context.get(), 0), 1);
    EXPECT_EQ(EVP_EncryptUpdate(context.get(), cipher.data(), &written, plain.data(),
                                static_cast<int>(plain.size())),
              1);
    EXPECT_EQ(written, static_cast<int>(plain.size()));
    return cipher;
}

// `plain` encrypted under `subsamples` (none: the whole sample is one cipher
// run). A partial block at the end of a run stays clear.
inline Bytes encrypt(const Bytes& key,
                     const Bytes& iv,
                     cdm::Pattern pattern,
                     const std::vector<cdm::SubsampleEntry>& subsamples,
                     const Bytes& plain) {
    std::vector<cdm::SubsampleEntry> runs = subsamples;
    if (runs.empty()) {
        runs.push_back({0, static_cast<uint32_t>(plain.size())});
    }
    Bytes sample = plain;
    size_t offset = 0;
    for (const cdm::SubsampleEntry& run : runs) {
        offset += run.clear_bytes;
        std::vector<size_t> starts;
        for (size_t block = 0; block < run.cipher_bytes / kBlock; ++block) {
            if (protectedBlock(block, pattern)) {
                starts.push_back(offset + block * kBlock);
            }
        }
        Bytes gathered;
        for (size_t start : starts) {
            gathered.insert(gathered.end(), plain.begin() + start, plain.begin() + start + kBlock);
        }
        const Bytes encrypted = cbcEncrypt(key, iv, gathered);
        for (size_t i = 0; i < starts.size(); ++i) {
            std::copy_n(encrypted.begin() + i * kBlock, kBlock, sample.begin() + starts[i]);
        }
        offset += run.cipher_bytes;
    }
    EXPECT_EQ(offset, plain.size()) << "the subsamples do not cover the sample";
    return sample;
}

}  // namespace cbcs_packager
