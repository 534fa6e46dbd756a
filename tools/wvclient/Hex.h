/*
 * Converts between byte vectors and hex text. toHex writes two lowercase digits per byte, high
 * nibble first. fromHex reads such text back and accepts either case. Empty text gives an empty
 * vector, and an odd length or any non-hex character gives nullopt.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wvclient {

inline std::string toHex(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        // For byte 0xA7 (167), 167 >> 4 is 10, which gives 'a', and 167 & 15 is 7, which gives
        // '7'.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

// Hex digits only, in pairs; nullopt otherwise.
inline std::optional<std::vector<uint8_t>> fromHex(const std::string& text) {
    auto digit = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // For example, "3F" gives 3 * 16 + 15 = 63.
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

}  // namespace wvclient
