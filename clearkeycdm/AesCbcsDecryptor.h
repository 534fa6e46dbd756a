#pragma once

#include <cstdint>
#include <optional>

#include "cdm/ContentDecryptionModule.h"
#include "clearkeycdm/AesContext.h"
#include "clearkeycdm/ContentKey.h"
#include "clearkeycdm/SubsampleLayout.h"

// 'cbcs' decryption: AES-128-CBC over a pattern of blocks in each cipher run
// of a sample, `crypt` blocks encrypted, then `skip` blocks clear, and again.
// Every cipher run starts a new chain from the sample's IV; inside a run the
// encrypted blocks chain across the skipped ones. A run's partial last block
// is clear. Pattern 0:0 encrypts every whole block of a run.
class AesCbcsDecryptor {
public:
    // Only a 16-byte IV: 'cbcs' has no 8-byte form.
    static std::optional<AesBlock> ivFrom(const uint8_t* iv, uint32_t ivSize);
    // Crypt 0 with skip > 0 would leave every block clear: a broken sample.
    static bool validPattern(const cdm::Pattern& pattern);

    // `out` may be `in` itself (in-place decryption into the caller's
    // buffer) or overlap it anyhow. Both span the layout's data size. False
    // for an invalid pattern or when OpenSSL fails.
    bool decrypt(const AesKey& key,
                 const AesBlock& iv,
                 const cdm::Pattern& pattern,
                 const SubsampleLayout& layout,
                 const uint8_t* in,
                 uint8_t* out,
                 uint32_t size);

private:
    bool decryptRun(const AesBlock& iv, const cdm::Pattern& pattern, uint8_t* data, uint32_t size);

    AesContext context_;
};
