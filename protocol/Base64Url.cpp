/*
 * Encodes bytes as unpadded base64url and decodes base64url back to bytes. The encoder packs each
 * three input bytes into a 24-bit group and writes it as four alphabet characters. The decoder
 * gathers six bits per character and pulls out a byte whenever eight or more are held.
 */
#include "protocol/Base64Url.h"

namespace widevine {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a character to its 6-bit value in kAlphabet, or -1 for anything outside the URL alphabet,
// '=' included.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '-') {
        return 62;
    }
    if (c == '_') {
        return 63;
    }
    return -1;
}

}  // namespace

std::string base64UrlEncode(const uint8_t* data, size_t size) {
    std::string text;
    text.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t group = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += kAlphabet[(group >> 6) & 63];
        text += kAlphabet[group & 63];
    }
    // One byte left gives two characters and two bytes give three, with no '='. For example, 0xFF
    // alone makes the group 0xFF0000, whose sextets 63 and 48 spell "_w".
    if (size - i == 1) {
        const uint32_t group = data[i] << 16;
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
    } else if (size - i == 2) {
        const uint32_t group = (data[i] << 16) | (data[i + 1] << 8);
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += kAlphabet[(group >> 6) & 63];
    }
    return text;
}

std::optional<Bytes> base64UrlDecode(std::string_view text) {
    // Padding is stripped only from text whose length is a multiple of 4, and at most two '='. A
    // third '=' stays in the text and sextet() rejects it.
    if (text.size() % 4 == 0 && !text.empty()) {
        // Padded form: at most two '=' and only at the very end.
        size_t padding = 0;
        while (padding < 2 && text[text.size() - 1 - padding] == '=') {
            ++padding;
        }
        text.remove_suffix(padding);
    }
    // A length of 1 mod 4 leaves one character of only six bits, which is not enough for a byte.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }

    Bytes bytes;
    bytes.reserve(text.size() * 3 / 4);
    uint32_t bits = 0;
    int bitCount = 0;
    for (char c : text) {
        const int value = sextet(c);
        if (value < 0) {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<uint32_t>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            bytes.push_back(static_cast<uint8_t>(bits >> bitCount));
            // Only the bits not yet emitted are kept, so bits stays below 2^bitCount.
            bits &= (1u << bitCount) - 1;
        }
    }
    // Leftover bits must be zero. "_w" decodes to 0xFF with a remainder of 0, while "_x" leaves 1
    // and is rejected.
    if (bits != 0) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace widevine
