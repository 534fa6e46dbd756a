#include "clearkeycdm/AesCtrDecryptor.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace {

// EVP lengths are ints; longer runs go in pieces, which CTR mode continues
// seamlessly.
constexpr uint32_t kMaxUpdate = 1u << 30;

bool overlapsPartly(const uint8_t* a, const uint8_t* b, uint32_t size) {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a);
    const uintptr_t y = reinterpret_cast<uintptr_t>(b);
    return x != y && x < y + size && y < x + size;
}

}  // namespace

void AesCtrDecryptor::ContextDeleter::operator()(EVP_CIPHER_CTX* context) const {
    EVP_CIPHER_CTX_free(context);
}

AesCtrDecryptor::AesCtrDecryptor() : context_(EVP_CIPHER_CTX_new()) {}
AesCtrDecryptor::~AesCtrDecryptor() = default;

std::optional<AesCtrDecryptor::CounterBlock> AesCtrDecryptor::counterFromIv(const uint8_t* iv,
                                                                            uint32_t ivSize) {
    if (!iv || (ivSize != 8 && ivSize != 16)) {
        return std::nullopt;
    }
    CounterBlock counter{};
    std::memcpy(counter.data(), iv, ivSize);
    return counter;
}

bool AesCtrDecryptor::decrypt(const AesKey& key,
                              const CounterBlock& counter,
                              const SubsampleLayout& layout,
                              const uint8_t* in,
                              uint8_t* out,
                              uint32_t size) {
    if (!context_ || (size > 0 && (!in || !out))) {
        return false;
    }
    if (EVP_DecryptInit_ex(context_.get(), EVP_aes_128_ctr(), nullptr, key.data(),
                           counter.data()) != 1) {
        return false;
    }
    if (!overlapsPartly(in, out, size)) {
        return decryptRuns(layout, in, out);
    }
    // OpenSSL refuses partly overlapping buffers; decrypt from a copy.
    const std::vector<uint8_t> copy(in, in + size);
    return decryptRuns(layout, copy.data(), out);
}

bool AesCtrDecryptor::decryptRuns(const SubsampleLayout& layout, const uint8_t* in, uint8_t* out) {
    size_t offset = 0;
    for (uint32_t i = 0; i < layout.count(); ++i) {
        const cdm::SubsampleEntry entry = layout.entry(i);
        if (entry.clear_bytes > 0 && in != out) {
            std::memmove(out + offset, in + offset, entry.clear_bytes);
        }
        offset += entry.clear_bytes;
        uint32_t left = entry.cipher_bytes;
        while (left > 0) {
            const uint32_t piece = std::min(left, kMaxUpdate);
            int written = 0;
            if (EVP_DecryptUpdate(context_.get(), out + offset, &written, in + offset,
                                  static_cast<int>(piece)) != 1 ||
                written != static_cast<int>(piece)) {
                return false;
            }
            offset += piece;
            left -= piece;
        }
    }
    return true;
}
