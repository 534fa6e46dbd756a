/*
 * Builds and reads the three Clear Key messages a client handles: Widevine init data that wraps
 * one key id, license JSON that lists key id and key pairs, and the key ids inside a license
 * request. The JSON reader is a small cursor parser. Each helper takes the text and a position it
 * moves forward, so calls chain in the order the tokens appear. Strings that use escapes are
 * rejected rather than decoded, because base64url text never needs them.
 */
#include "client/src/ClearKey.h"

#include <algorithm>
#include <cctype>

#include "protocol/Base64Url.h"

namespace widevine::clearkey {

namespace {

// Advances `at` past any whitespace. It stops at the end of the text, so later checks must compare
// `at` with the size.
void skipSpace(const std::string& text, size_t& at) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
        ++at;
    }
}

// Skips whitespace and then takes exactly one `c`. On a mismatch or at the end of the text, `at`
// stays just after the skipped whitespace.
bool expect(const std::string& text, size_t& at, char c) {
    skipSpace(text, at);
    if (at >= text.size() || text[at] != c) {
        return false;
    }
    ++at;
    return true;
}

// A JSON string without escapes, which is all base64url needs.
std::optional<std::string> plainString(const std::string& text, size_t& at) {
    if (!expect(text, at, '"')) {
        return std::nullopt;
    }
    // The next quote ends the string. Any backslash is refused below, so an escaped quote can
    // never end a value early without being caught.
    const size_t end = text.find('"', at);
    if (end == std::string::npos) {
        return std::nullopt;
    }
    std::string value = text.substr(at, end - at);
    if (value.find('\\') != std::string::npos) {
        return std::nullopt;
    }
    at = end + 1;
    return value;
}

}  // namespace

Bytes widevineInitData(const Bytes& keyId) {
    // The output is the protobuf tag 0x12 (field 2, length-delimited), a one-byte length and the
    // id. A 16-byte id gives 18 bytes: 0x12, 0x10, then the id. A single varint length byte holds
    // sizes up to 127.
    Bytes data(2 + keyId.size());
    data[0] = 0x12;
    data[1] = static_cast<uint8_t>(keyId.size());
    std::copy(keyId.begin(), keyId.end(), data.begin() + 2);
    return data;
}

std::string license(const std::vector<std::pair<Bytes, Bytes>>& keys) {
    // The output has the form {"keys":[{"kty":"oct","kid":...,"k":...},...],"type":"temporary"},
    // with a comma before every entry but the first. An empty list gives "keys":[].
    std::string json = "{\"keys\":[";
    for (size_t i = 0; i < keys.size(); ++i) {
        json += i > 0 ? "," : "";
        json += "{\"kty\":\"oct\",\"kid\":\"" + base64UrlEncode(keys[i].first) + "\",\"k\":\"" +
                base64UrlEncode(keys[i].second) + "\"}";
    }
    return json + "],\"type\":\"temporary\"}";
}

std::optional<std::vector<Bytes>> requestedKeyIds(const std::string& request) {
    // Only the first occurrence of "kids" anywhere in the text is used. The 6 added below is the
    // length of that quoted token.
    size_t at = request.find("\"kids\"");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    at += 6;
    if (!expect(request, at, ':') || !expect(request, at, '[')) {
        return std::nullopt;
    }
    std::vector<Bytes> kids;
    skipSpace(request, at);
    // An empty array is a valid request and yields an empty list, which is not nullopt.
    if (at < request.size() && request[at] == ']') {
        return kids;
    }
    do {
        std::optional<std::string> text = plainString(request, at);
        if (!text) {
            return std::nullopt;
        }
        std::optional<Bytes> kid = base64UrlDecode(*text);
        // An id that fails to decode, or decodes to zero bytes, rejects the whole request.
        if (!kid || kid->empty()) {
            return std::nullopt;
        }
        kids.push_back(std::move(*kid));
    } while (expect(request, at, ','));
    if (!expect(request, at, ']')) {
        return std::nullopt;
    }
    return kids;
}

}  // namespace widevine::clearkey
