/*
 * Supplies a license fetcher that answers Clear Key license requests locally from a map of key id
 * to key, so no license server is involved. The fetcher reads the requested key ids from the
 * challenge, looks up every one, and returns the license JSON as bytes. parseKeyList fills that
 * map from comma-separated KID:KEY hex text.
 */
#include "LicenseFetcher.h"
#include "client/src/ClearKey.h"
#include "protocol/Hex.h"

namespace widevine {

LicenseFetcher clearKeyLicenseFetcher(KeyList keys) {
    // The map is moved into the lambda, so each fetcher keeps its own copy of the keys.
    return [keys = std::move(keys)](
               const std::vector<uint8_t>& challenge) -> Result<std::vector<uint8_t>> {
        const std::optional<std::vector<clearkey::Bytes>> kids =
            clearkey::requestedKeyIds(std::string(challenge.begin(), challenge.end()));
        if (!kids) {
            return {ClientError::kRefused,
                    "the license challenge is not a Clear Key request: it needs a license server"};
        }
        std::vector<std::pair<clearkey::Bytes, clearkey::Bytes>> granted;
        // Granting is all or nothing. The first unknown id refuses the whole challenge, naming
        // that id in hex.
        for (const clearkey::Bytes& kid : *kids) {
            auto key = keys.find(kid);
            if (key == keys.end()) {
                return {ClientError::kRefused, "no key given for key id " + toHex(kid)};
            }
            granted.emplace_back(kid, key->second);
        }
        const std::string json = clearkey::license(granted);
        return std::vector<uint8_t>(json.begin(), json.end());
    };
}

std::vector<uint8_t> widevinePsshData(const std::vector<uint8_t>& keyId) {
    return clearkey::widevineInitData(keyId);
}

Result<KeyList> parseKeyList(const std::string& text) {
    KeyList keys;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // When no comma is left, `comma` is npos, so `comma - start` covers the rest of the text.
        // For "a:b,c:d" the entries are "a:b" and then "c:d".
        const std::string entry = text.substr(start, comma - start);
        const size_t colon = entry.find(':');
        const std::optional<std::vector<uint8_t>> kid = parseHex(entry.substr(0, colon));
        const std::optional<std::vector<uint8_t>> key =
            colon == std::string::npos ? std::nullopt : parseHex(entry.substr(colon + 1));
        // Both the id and the key must be exactly 16 bytes, which is 32 hex digits each. An entry
        // with no colon has no key and fails here, and so does an empty entry.
        if (!kid || !key || kid->size() != 16 || key->size() != 16) {
            return {ClientError::kProtocol,
                    "a key is KID:KEY, 32 hex digits each, not '" + entry + "'"};
        }
        // A repeated key id keeps the key from its last entry.
        keys[*kid] = *key;
        if (comma == std::string::npos) {
            return keys;
        }
        start = comma + 1;
    }
}

}  // namespace widevine
