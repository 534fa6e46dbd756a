#pragma once

#include <cstdint>
#include <optional>

#include "clearkeycdm/AesContext.h"
#include "clearkeycdm/ContentKey.h"
#include "clearkeycdm/SubsampleLayout.h"

// 'cenc' decryption: AES-128-CTR over the cipher runs of a sample, which form
// one continuous counter stream starting at the sample's IV (the whole
// 128-bit block counts up). Clear runs are copied.
class AesCtrDecryptor {
public:
    using CounterBlock = AesBlock;

    // A 16-byte IV is the initial counter block; an 8-byte one is its upper
    // half, the lower half (the block counter) starting at zero.
    static std::optional<CounterBlock> counterFromIv(const uint8_t* iv, uint32_t ivSize);

    // `out` may be `in` itself (in-place decryption into the caller's
    // buffer); other overlaps are handled with a copy. Both span the
    // layout's data size. False when OpenSSL fails.
    bool decrypt(const AesKey& key,
                 const CounterBlock& counter,
                 const SubsampleLayout& layout,
                 const uint8_t* in,
                 uint8_t* out,
                 uint32_t size);

private:
    bool decryptRuns(const SubsampleLayout& layout, const uint8_t* in, uint8_t* out);

    AesContext context_;
};
