#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "clearkeycdm/ContentKey.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

constexpr size_t kAesBlockSize = 16;
using AesBlock = std::array<uint8_t, kAesBlockSize>;

// An OpenSSL AES-128 decryption context as both decryptors drive it: key and
// mode once per sample, the IV again wherever a mode starts over, and updates
// of any length.
class AesContext {
public:
    enum class Mode {
        kCtr,
        kCbc,  // without padding: whole blocks only
    };

    AesContext();
    ~AesContext();
    AesContext(const AesContext&) = delete;
    AesContext& operator=(const AesContext&) = delete;

    // `iv` is the counter block in CTR mode. False when OpenSSL fails.
    bool start(Mode mode, const AesKey& key, const AesBlock& iv);
    // The same key from a new IV: a new CBC chain.
    bool restart(const AesBlock& iv);
    // `out` may be `in` itself, but must not overlap it otherwise. In CBC
    // mode `size` is whole blocks. False when OpenSSL fails.
    bool update(const uint8_t* in, uint8_t* out, uint32_t size);

private:
    struct ContextDeleter {
        void operator()(EVP_CIPHER_CTX* context) const;
    };
    std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> context_;
};
