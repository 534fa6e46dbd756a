#include "clearkeycdm/ClearKeyLicense.h"

#include <algorithm>

#include "clearkeycdm/JsonReader.h"
#include "common/Base64Url.h"

namespace {

using widevine::base64UrlDecode;
using widevine::base64UrlEncode;

std::optional<Bytes> decodeKeyId(const JsonValue* value) {
    if (!value || !value->isString())
        return std::nullopt;
    std::optional<Bytes> keyId = base64UrlDecode(value->text);
    if (!keyId || keyId->empty() || keyId->size() > kMaxKeyIdSize)
        return std::nullopt;
    return keyId;
}

std::optional<ContentKey> parseKey(const JsonValue& jwk) {
    if (!jwk.isObject())
        return std::nullopt;
    const JsonValue* kty = jwk.member("kty");
    if (!kty || !kty->isString() || kty->text != "oct")
        return std::nullopt;
    std::optional<Bytes> keyId = decodeKeyId(jwk.member("kid"));
    if (!keyId)
        return std::nullopt;
    const JsonValue* k = jwk.member("k");
    if (!k || !k->isString())
        return std::nullopt;
    std::optional<Bytes> key = base64UrlDecode(k->text);
    if (!key || key->size() != kAesKeySize)
        return std::nullopt;
    ContentKey result;
    result.keyId = std::move(*keyId);
    std::copy(key->begin(), key->end(), result.key.begin());
    return result;
}

}  // namespace

std::string buildLicenseRequest(const std::vector<Bytes>& keyIds) {
    std::string json = "{\"kids\":[";
    for (size_t i = 0; i < keyIds.size(); ++i) {
        if (i > 0)
            json += ',';
        json += '"';
        json += base64UrlEncode(keyIds[i]);
        json += '"';
    }
    json += "],\"type\":\"temporary\"}";
    return json;
}

std::optional<std::vector<ContentKey>> parseLicense(ByteView json) {
    if (json.size > kMaxLicenseSize)
        return std::nullopt;
    const std::optional<JsonValue> root = parseJson(json);
    if (!root || !root->isObject())
        return std::nullopt;
    const JsonValue* keys = root->member("keys");
    if (!keys || !keys->isArray() || keys->items.empty() || keys->items.size() > kMaxLicenseKeys)
        return std::nullopt;
    std::vector<ContentKey> result;
    for (const JsonValue& jwk : keys->items) {
        std::optional<ContentKey> key = parseKey(jwk);
        if (!key)
            return std::nullopt;
        result.push_back(std::move(*key));
    }
    return result;
}

std::optional<std::vector<Bytes>> parseKeyIdsInitData(ByteView json) {
    if (json.size > kMaxLicenseSize)
        return std::nullopt;
    const std::optional<JsonValue> root = parseJson(json);
    if (!root || !root->isObject())
        return std::nullopt;
    const JsonValue* kids = root->member("kids");
    if (!kids || !kids->isArray() || kids->items.size() > kMaxLicenseKeys)
        return std::nullopt;
    std::vector<Bytes> result;
    for (const JsonValue& kid : kids->items) {
        std::optional<Bytes> keyId = decodeKeyId(&kid);
        if (!keyId)
            return std::nullopt;
        if (std::find(result.begin(), result.end(), *keyId) == result.end())
            result.push_back(std::move(*keyId));
    }
    return result;
}
