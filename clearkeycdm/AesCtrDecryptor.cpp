#include "clearkeycdm/AesCtrDecryptor.h"

#include <cstring>
#include <vector>

namespace {

bool overlapsPartly(const uint8_t* a, const uint8_t* b, uint32_t size) {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a);
    const uintptr_t y = reinterpret_cast<uintptr_t>(b);
    return x != y && x < y + size && y < x + size;
}

}  // namespace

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
    if (size > 0 && (!in || !out)) {
        return false;
    }
    if (!context_.start(AesContext::Mode::kCtr, key, counter)) {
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
        if (!context_.update(in + offset, out + offset, entry.cipher_bytes)) {
            return false;
        }
        offset += entry.cipher_bytes;
    }
    return true;
}
