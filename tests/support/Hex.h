#pragma once

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Hex.h"

namespace testing_support {

using widevine::toHex;

// Annotated hex for test tables: digits in pairs; whitespace and '|' only
// separate fields; text in parentheses is a note.
//   "0001 02 | 0002 aabb"   "00000020 (size) 70737368 ('pssh')"
// Throws on anything else, which fails the test that wrote it.
inline std::vector<uint8_t> fromHex(std::string_view text) {
    std::vector<uint8_t> bytes;
    int high = -1;
    bool note = false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (note || c == '(') {
            note = c != ')';
            continue;
        }
        if (std::isspace(u) || c == '|') {
            continue;
        }
        if (!std::isxdigit(u)) {
            throw std::invalid_argument("not hex: " + std::string(text));
        }
        const int digit = std::isdigit(u) ? c - '0' : std::tolower(u) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0 || note) {
        throw std::invalid_argument("odd digit count or open note: " + std::string(text));
    }
    return bytes;
}

}  // namespace testing_support
