/*
 * Encrypts a whole sample with AES-128-CTR through OpenSSL's EVP interface, starting the counter
 * at the IV. Daemon tests use it to build ciphertext that the CDM must turn back into the given
 * clear bytes.
 */
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace daemontest {

// `clear` encrypted as 'cenc' does a whole sample: AES-128-CTR from `iv`.
inline std::vector<uint8_t> aesCtr(const std::vector<uint8_t>& key,
                                   const std::vector<uint8_t>& iv,
                                   const std::vector<uint8_t>& clear) {
    // OpenSSL reads 16 bytes from key and 16 from iv, so both must hold at least that many.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    std::vector<uint8_t> out(clear.size());
    int written = 0;
    // CTR needs no final block, so one update writes all clear.size() bytes. Any failure gives an
    // empty vector rather than partial output.
    if (context == nullptr ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(context.get(), out.data(), &written, clear.data(),
                          static_cast<int>(clear.size())) != 1) {
        out.clear();
    }
    return out;
}

}  // namespace daemontest
