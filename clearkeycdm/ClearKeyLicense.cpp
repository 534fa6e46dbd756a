/*
 * Reads and writes the Clear Key JSON messages. Requests are built as text by hand, with base64url
 * key ids. Licenses and key id init data go through parseDocument, which yields a whole document
 * or nothing, then arrayMember picks the top-level array. Each entry is checked by parseKey or
 * decodeKeyId, and one bad entry refuses the whole result.
 */
#include "clearkeycdm/ClearKeyLicense.h"

#include <algorithm>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/Base64Url.h"

namespace {

using Json = nlohmann::json;
using widevine::base64UrlDecode;
using widevine::base64UrlEncode;

// One complete JSON document, or nullopt; never throws for bad input. Beyond
// the grammar, refuses nesting deeper than kMaxJsonDepth and objects with two
// members of one name, since which one counts would be a guess.
std::optional<Json> parseDocument(ByteView text) {
    // Size is checked before parsing, so an oversized document is never read at all.
    if (!text.valid() || text.size > kMaxLicenseSize) {
        return std::nullopt;
    }
    // The member names seen so far in each object open at this point.
    std::vector<std::set<std::string>> names;
    bool refused = false;
    // Keeps every value (returns true), so that each object_start has its
    // object_end.
    const Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                names.emplace_back();
                // Parsing goes on after a refusal; the flag is only read once the parse returns.
                refused |= depth >= kMaxJsonDepth;
                break;
            case Json::parse_event_t::array_start:
                refused |= depth >= kMaxJsonDepth;
                break;
            case Json::parse_event_t::object_end:
                names.pop_back();
                break;
            case Json::parse_event_t::key: {
                const std::string* name = parsed.get_ptr<const Json::string_t*>();
                // For a key event `parsed` holds the name. In {"a":1,"a":2} the second insert
                // finds "a" already in the set, returns false, and the document is refused.
                refused |= !name || !names.back().insert(*name).second;
                break;
            }
            default:
                break;
        }
        return true;
    };
    const char* begin = reinterpret_cast<const char*>(text.data);
    // With exceptions off, a syntax error comes back as a discarded value rather than a throw.
    Json root = Json::parse(begin, begin + text.size, check, /*allow_exceptions=*/false);
    if (refused || root.is_discarded()) {
        return std::nullopt;
    }
    return root;
}

// The member `name` of `object` if it is a string, else null.
const std::string* stringMember(const Json& object, const char* name) {
    const auto member = object.find(name);
    // A member that is present but not a string gives null, just as an absent one does.
    return member == object.end() ? nullptr : member->get_ptr<const Json::string_t*>();
}

std::optional<Bytes> decodeKeyId(const std::string* text) {
    if (!text) {
        return std::nullopt;
    }
    std::optional<Bytes> keyId = base64UrlDecode(*text);
    // Refuses bad base64url, an empty id, and ids longer than kMaxKeyIdSize bytes.
    if (!keyId || keyId->empty() || keyId->size() > kMaxKeyIdSize) {
        return std::nullopt;
    }
    return keyId;
}

std::optional<ContentKey> parseKey(const Json& jwk) {
    if (!jwk.is_object()) {
        return std::nullopt;
    }
    const std::string* kty = stringMember(jwk, "kty");
    if (!kty || *kty != "oct") {
        return std::nullopt;
    }
    std::optional<Bytes> keyId = decodeKeyId(stringMember(jwk, "kid"));
    if (!keyId) {
        return std::nullopt;
    }
    const std::string* k = stringMember(jwk, "k");
    if (!k) {
        return std::nullopt;
    }
    std::optional<Bytes> key = base64UrlDecode(*k);
    // The key must decode to exactly kAesKeySize bytes, for example 22 unpadded base64url
    // characters. That makes the copy below fill result.key exactly.
    if (!key || key->size() != kAesKeySize) {
        return std::nullopt;
    }
    ContentKey result;
    result.keyId = std::move(*keyId);
    std::copy(key->begin(), key->end(), result.key.begin());
    return result;
}

// The array member `name` of a root object, or null.
const Json* arrayMember(const std::optional<Json>& root, const char* name) {
    if (!root || !root->is_object()) {
        return nullptr;
    }
    const auto member = root->find(name);
    // Points into `root`, so it is valid only while the caller's document lives.
    return member == root->end() || !member->is_array() ? nullptr : &*member;
}

std::string buildKeyIdsRequest(const std::vector<Bytes>& keyIds, const char* type) {
    // Base64url output has no quotes or backslashes, so nothing needs escaping. An empty list
    // gives {"kids":[],"type":"temporary"}.
    std::string json = "{\"kids\":[";
    for (size_t i = 0; i < keyIds.size(); ++i) {
        if (i > 0) {
            json += ',';
        }
        json += '"';
        json += base64UrlEncode(keyIds[i]);
        json += '"';
    }
    json += "],\"type\":\"";
    json += type;
    json += "\"}";
    return json;
}

}  // namespace

std::string buildLicenseRequest(const std::vector<Bytes>& keyIds) {
    return buildKeyIdsRequest(keyIds, "temporary");
}

std::string buildRenewalRequest(const std::vector<Bytes>& keyIds) {
    return buildKeyIdsRequest(keyIds, "renewal");
}

std::optional<std::vector<ContentKey>> parseLicense(ByteView json) {
    const std::optional<Json> root = parseDocument(json);
    const Json* keys = arrayMember(root, "keys");
    // A license with an empty keys array is refused.
    if (!keys || keys->empty() || keys->size() > kMaxLicenseKeys) {
        return std::nullopt;
    }
    std::vector<ContentKey> result;
    for (const Json& jwk : *keys) {
        std::optional<ContentKey> key = parseKey(jwk);
        if (!key) {
            return std::nullopt;
        }
        result.push_back(std::move(*key));
    }
    return result;
}

std::optional<std::vector<Bytes>> parseKeyIdsInitData(ByteView json) {
    const std::optional<Json> root = parseDocument(json);
    const Json* kids = arrayMember(root, "kids");
    // Unlike a license, an empty kids array is accepted and gives an empty list.
    if (!kids || kids->size() > kMaxLicenseKeys) {
        return std::nullopt;
    }
    std::vector<Bytes> result;
    for (const Json& kid : *kids) {
        // A non-string entry gives null, which decodeKeyId refuses.
        std::optional<Bytes> keyId = decodeKeyId(kid.get_ptr<const Json::string_t*>());
        if (!keyId) {
            return std::nullopt;
        }
        // A linear search keeps first-seen order. With at most kMaxLicenseKeys entries, the
        // repeated scans stay small.
        if (std::find(result.begin(), result.end(), *keyId) == result.end()) {
            result.push_back(std::move(*keyId));
        }
    }
    return result;
}
