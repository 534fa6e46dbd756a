#include "clearkeycdm/AesCbcsDecryptor.h"

#include <algorithm>
#include <cstring>

std::optional<AesBlock> AesCbcsDecryptor::ivFrom(const uint8_t* iv, uint32_t ivSize) {
    if (!iv || ivSize != kAesBlockSize) {
        return std::nullopt;
    }
    AesBlock block{};
    std::memcpy(block.data(), iv, kAesBlockSize);
    return block;
}

bool AesCbcsDecryptor::validPattern(const cdm::Pattern& pattern) {
    return pattern.crypt_byte_block > 0 || pattern.skip_byte_block == 0;
}

bool AesCbcsDecryptor::decrypt(const AesKey& key,
                               const AesBlock& iv,
                               const cdm::Pattern& pattern,
                               const SubsampleLayout& layout,
                               const uint8_t* in,
                               uint8_t* out,
                               uint32_t size) {
    if ((size > 0 && (!in || !out)) || !validPattern(pattern)) {
        return false;
    }
    if (!context_.start(AesContext::Mode::kCbc, key, iv)) {
        return false;
    }
    // Most of a sample stays as it is. Moving it all to `out` first (memmove
    // takes any overlap) leaves the encrypted blocks to decrypt in place.
    if (size > 0 && in != out) {
        std::memmove(out, in, size);
    }
    size_t offset = 0;
    for (uint32_t i = 0; i < layout.count(); ++i) {
        const cdm::SubsampleEntry entry = layout.entry(i);
        offset += entry.clear_bytes;
        if (!decryptRun(iv, pattern, out + offset, entry.cipher_bytes)) {
            return false;
        }
        offset += entry.cipher_bytes;
    }
    return true;
}

bool AesCbcsDecryptor::decryptRun(const AesBlock& iv,
                                  const cdm::Pattern& pattern,
                                  uint8_t* data,
                                  uint32_t size) {
    const uint32_t blocks = size / kAesBlockSize;
    if (blocks == 0) {
        return true;
    }
    if (!context_.restart(iv)) {
        return false;
    }
    // 0:0 is one chain over every whole block. Counting in blocks keeps any
    // pattern from overflowing: no step passes the run's end.
    const uint32_t crypt = pattern.crypt_byte_block > 0 ? pattern.crypt_byte_block : blocks;
    uint32_t block = 0;
    while (block < blocks) {
        const uint32_t encrypted = std::min(crypt, blocks - block);
        uint8_t* at = data + size_t{block} * kAesBlockSize;
        if (!context_.update(at, at, encrypted * static_cast<uint32_t>(kAesBlockSize))) {
            return false;
        }
        block += encrypted;
        block += std::min(pattern.skip_byte_block, blocks - block);
    }
    return true;
}
