#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/Bytes.h"

// base64url (RFC 4648 section 5), the encoding of key ids and keys in Clear
// Key messages: the development CDM reads and writes them, and so do the
// client library's Clear Key helpers.
namespace widevine {

// Without padding, as the Clear Key request format wants.
std::string base64UrlEncode(const uint8_t* data, size_t size);
inline std::string base64UrlEncode(const Bytes& bytes) {
    return base64UrlEncode(bytes.data(), bytes.size());
}

// Accepts text with or without '=' padding (padding, when present, must
// complete the last group). Rejects characters outside the URL alphabet and
// non-zero bits left over in the last character, so each byte string has
// exactly one accepted spelling per padding choice.
std::optional<Bytes> base64UrlDecode(std::string_view text);

}  // namespace widevine
