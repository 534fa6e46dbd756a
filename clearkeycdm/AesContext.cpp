#include "clearkeycdm/AesContext.h"

#include <openssl/evp.h>

#include <algorithm>

namespace {

// EVP lengths are ints; longer runs go in pieces, which both modes continue
// seamlessly. A whole number of blocks, so that CBC pieces stay whole.
constexpr uint32_t kMaxUpdate = 1u << 30;
static_assert(kMaxUpdate % kAesBlockSize == 0);

}  // namespace

void AesContext::ContextDeleter::operator()(EVP_CIPHER_CTX* context) const {
    EVP_CIPHER_CTX_free(context);
}

AesContext::AesContext() : context_(EVP_CIPHER_CTX_new()) {}
AesContext::~AesContext() = default;

bool AesContext::start(Mode mode, const AesKey& key, const AesBlock& iv) {
    if (!context_) {
        return false;
    }
    const EVP_CIPHER* cipher = mode == Mode::kCbc ? EVP_aes_128_cbc() : EVP_aes_128_ctr();
    if (EVP_DecryptInit_ex(context_.get(), cipher, nullptr, key.data(), iv.data()) != 1) {
        return false;
    }
    // Padding would hold the last block back and then ask for a final call.
    return EVP_CIPHER_CTX_set_padding(context_.get(), 0) == 1;
}

bool AesContext::restart(const AesBlock& iv) {
    return context_ &&
           EVP_DecryptInit_ex(context_.get(), nullptr, nullptr, nullptr, iv.data()) == 1;
}

bool AesContext::update(const uint8_t* in, uint8_t* out, uint32_t size) {
    while (size > 0) {
        const uint32_t piece = std::min(size, kMaxUpdate);
        int written = 0;
        if (EVP_DecryptUpdate(context_.get(), out, &written, in, static_cast<int>(piece)) != 1 ||
            written != static_cast<int>(piece)) {
            return false;
        }
        in += piece;
        out += piece;
        size -= piece;
    }
    return true;
}
