#pragma once

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/Bytes.h"

// Hex with spaces, newlines and |...| comments ignored, so test tables can
// annotate their bytes: "00000020 |size| 70737368 |'pssh'|".
inline Bytes hexBytes(std::string_view text) {
    Bytes bytes;
    int high = -1;
    bool comment = false;
    for (char c : text) {
        if (c == '|') {
            comment = !comment;
            continue;
        }
        if (comment || std::isspace(static_cast<unsigned char>(c)))
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw std::invalid_argument("bad hex in test data");
        const int value = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd hex digit count in test data");
    return bytes;
}

inline Bytes textBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
