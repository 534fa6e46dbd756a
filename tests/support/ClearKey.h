#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What a client of the development clear-key CDM sends: init data naming a
// key id, and W3C Clear Key licenses.
namespace testing_support {

// Base64url without padding, as Clear Key JSON carries key ids and keys.
inline std::string base64Url(const std::vector<uint8_t>& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    uint32_t bits = 0;
    int count = 0;
    for (uint8_t byte : bytes) {
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 6) {
            count -= 6;
            text += kAlphabet[(bits >> count) & 63];
        }
    }
    if (count > 0) {
        text += kAlphabet[(bits << (6 - count)) & 63];
    }
    return text;
}

// Bare Widevine PSSH data: the key id as field 2 of the protobuf.
inline std::vector<uint8_t> widevineInitData(const std::vector<uint8_t>& keyId) {
    std::vector<uint8_t> data(2 + keyId.size());
    data[0] = 0x12;
    data[1] = static_cast<uint8_t>(keyId.size());
    std::copy(keyId.begin(), keyId.end(), data.begin() + 2);
    return data;
}

// A JSON Web Key set of (key id, key) pairs.
inline std::string clearKeyLicense(
    const std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>& keys) {
    std::string json = "{\"keys\":[";
    for (size_t i = 0; i < keys.size(); ++i) {
        json += i > 0 ? "," : "";
        json += "{\"kty\":\"oct\",\"kid\":\"" + base64Url(keys[i].first) + "\",\"k\":\"" +
                base64Url(keys[i].second) + "\"}";
    }
    return json + "],\"type\":\"temporary\"}";
}

}  // namespace testing_support
