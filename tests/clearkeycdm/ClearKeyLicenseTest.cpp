/*
 * Table-driven tests for the Clear Key license code. JSON Web Key Set licenses go through
 * parseLicense and must yield the expected key ids and keys in order, or nothing at all. Further
 * tests push parseLicense and parseKeyIdsInitData against the key id size, input size and nesting
 * depth limits, and check the exact text that buildLicenseRequest produces. Expected bytes are
 * written in hex and turned into bytes by fromHex, so each row states every value twice: as
 * base64url inside the JSON and as hex in the expectation.
 */
#include "clearkeycdm/ClearKeyLicense.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/Base64Url.h"
#include "tests/support/Hex.h"

namespace {

using testing_support::fromHex;
using widevine::base64UrlEncode;

// Key ids and keys of the rows, with their base64url spellings.
#define KID_A_HEX "0102030405060708090a0b0c0d0e0f10"
// The spellings are spliced into the JSON by adjacent string literal concatenation, as in
// R"(..."kid":")" KID_A R"(")", so the rows stay compile-time literals; adding "==" after one in a
// row gives a padded spelling of the same value.
#define KID_A "AQIDBAUGBwgJCgsMDQ4PEA"
#define KID_B_HEX "a1a2a3a4a5a6a7a8a9aaabacadaeafb0"
#define KID_B "oaKjpKWmp6ipqqusra6vsA"
#define KEY_1_HEX "00112233445566778899aabbccddeeff"
#define KEY_1 "ABEiM0RVZneImaq7zN3u_w"
#define KEY_2_HEX "2b7e151628aed2a6abf7158809cf4f3c"
#define KEY_2 "K34VFiiu0qar9xWICc9PPA"

// Wraps the string's bytes without copying, so the string must outlive the view; a temporary
// passed straight in, as in parseLicense(view(license(255))), lives until the end of that full
// expression, which is long enough.
ByteView view(const std::string& text) {
    return ByteView{reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// One parseLicense case; name goes into SCOPED_TRACE so a failing assertion names its row.
struct LicenseRow {
    const char* name;
    std::string json;
    // Pairs of key id hex, key hex; empty with `valid` false for a refusal.
    bool valid;
    std::vector<std::pair<const char*, const char*>> keys;
};

const std::vector<LicenseRow>& licenseRows() {
    // Built once on first use. A refusal covers the whole input: one bad entry in the set, text
    // after the document, a second document, a member name repeated in one object, or a syntax
    // error anywhere, even inside members that are otherwise ignored, makes parseLicense return
    // nothing. A name that repeats only across nested objects is not a duplicate, so that row is
    // accepted. Keys must be exactly 16 bytes: 15 and 17 both fail.
    static const std::vector<LicenseRow> rows = {
        {"one key",
         R"({"keys":[{"kty":"oct","kid":")" KID_A R"(","k":")" KEY_1 R"("}],"type":"temporary"})",
         true,
         {{KID_A_HEX, KEY_1_HEX}}},
        {"two keys, padded base64url, no type",
         R"({"keys":[{"kty":"oct","kid":")" KID_A R"(==","k":")" KEY_1 R"(=="},)"
         R"({"kty":"oct","kid":")" KID_B R"(","k":")" KEY_2 R"("}]})",
         true,
         {{KID_A_HEX, KEY_1_HEX}, {KID_B_HEX, KEY_2_HEX}}},
        {"whitespace, member order, unknown members",
         " \r\n\t{ \"type\" : \"temporary\", \"extra\": [1, -2.5e3, true, null, {}],\n"
         "  \"keys\" : [ { \"k\" : \"" KEY_1 "\", \"alg\": \"A128KW\", \"kid\" : \"" KID_A
         "\", \"kty\" : \"oct\" } ] } \n",
         true,
         {{KID_A_HEX, KEY_1_HEX}}},
        {"escapes in strings: \\/ \\\" \\\\ \\u",
         R"({"keys":[{"kty":"o\u0063t","kid":"AQIDBAUGBwgJCgsMDQ4PEA","k":")" KEY_1
         R"(","note":"a\"b\\c\/d\u00e9\ud83d\ude00"}],"type":"temp\/orary"})",
         true,
         {{KID_A_HEX, KEY_1_HEX}}},
        {"one-byte key id",
         R"({"keys":[{"kty":"oct","kid":"_w","k":")" KEY_1 R"("}]})",
         true,
         {{"ff", KEY_1_HEX}}},
        {"wrong kty",
         R"({"keys":[{"kty":"RSA","kid":")" KID_A R"(","k":")" KEY_1 R"("}]})",
         false,
         {}},
        {"kty not a string",
         R"({"keys":[{"kty":1,"kid":")" KID_A R"(","k":")" KEY_1 R"("}]})",
         false,
         {}},
        {"bad base64url in k",
         R"({"keys":[{"kty":"oct","kid":")" KID_A R"(","k":"ABEiM0RVZneImaq7zN3u/w"}]})",
         false,
         {}},
        {"bad base64url in kid",
         R"({"keys":[{"kty":"oct","kid":"AQID*AUG","k":")" KEY_1 R"("}]})",
         false,
         {}},
        {"key of 15 bytes",
         R"({"keys":[{"kty":"oct","kid":")" KID_A R"(","k":"ABEiM0RVZneImaq7zN3u"}]})",
         false,
         {}},
        {"key of 17 bytes",
         R"({"keys":[{"kty":"oct","kid":")" KID_A R"(","k":"ABEiM0RVZneImaq7zN3u_wA"}]})",
         false,
         {}},
        {"empty kid", R"({"keys":[{"kty":"oct","kid":"","k":")" KEY_1 R"("}]})", false, {}},
        {"missing k", R"({"keys":[{"kty":"oct","kid":")" KID_A R"("}]})", false, {}},
        {"missing kid", R"({"keys":[{"kty":"oct","k":")" KEY_1 R"("}]})", false, {}},
        {"missing kty", R"({"keys":[{"kid":")" KID_A R"(","k":")" KEY_1 R"("}]})", false, {}},
        {"one good key, one bad: all refused",
         R"({"keys":[{"kty":"oct","kid":")" KID_A R"(","k":")" KEY_1 R"("},)"
         R"({"kty":"oct","kid":")" KID_B R"(","k":"AAAA"}]})",
         false,
         {}},
        {"missing keys", R"({"type":"temporary"})", false, {}},
        {"empty keys", R"({"keys":[]})", false, {}},
        {"keys not an array", R"({"keys":{"kty":"oct"}})", false, {}},
        {"root not an object", R"([{"keys":[]}])", false, {}},
        {"trailing garbage",
         R"({"keys":[{"kty":"oct","kid":")" KID_A R"(","k":")" KEY_1 R"("}]}x)",
         false,
         {}},
        {"two documents",
         R"({"keys":[{"kty":"oct","kid":")" KID_A R"(","k":")" KEY_1 R"("}]}{})",
         false,
         {}},
        {"truncated", R"({"keys":[{"kty":"oct","kid":")" KID_A R"(","k":")" KEY_1, false, {}},
        {"duplicate member",
         R"({"keys":[{"kty":"oct","kid":")" KID_A R"(","k":")" KEY_1 R"(","k":")" KEY_2 R"("}]})",
         false,
         {}},
        {"duplicate member at the top",
         R"({"keys":[{"kty":"oct","kid":")" KID_A R"(","k":")" KEY_1 R"("}],"keys":[]})",
         false,
         {}},
        {"a name again in a nested object, and after it",
         R"({"x":{"type":1,"keys":2},"type":"temporary","keys":[{"keys":3,"kty":"oct","kid":")" KID_A
         R"(","k":")" KEY_1 R"("}]})",
         true,
         {{KID_A_HEX, KEY_1_HEX}}},
        {"unknown escape", R"({"keys":[],"x":"\q"})", false, {}},
        {"lone surrogate", R"({"x":"\ud800","keys":[]})", false, {}},
        {"raw control character in a string", "{\"x\":\"a\tb\"}", false, {}},
        {"trailing comma",
         R"({"keys":[{"kty":"oct","kid":")" KID_A R"(","k":")" KEY_1 R"("},]})",
         false,
         {}},
        {"single quotes", "{'keys':[]}", false, {}},
        {"bad number", R"({"x":01,"keys":[]})", false, {}},
        {"empty input", "", false, {}},
    };
    return rows;
}

TEST(ClearKeyLicenseTest, ParsesJsonWebKeySets) {
    for (const LicenseRow& row : licenseRows()) {
        SCOPED_TRACE(row.name);
        const std::optional<std::vector<ContentKey>> keys = parseLicense(view(row.json));
        // An ASSERT ends the whole test at the first row whose outcome differs, and the trace
        // above names that row; the size check below guards the indexing that follows.
        ASSERT_EQ(keys.has_value(), row.valid);
        if (!keys) {
            continue;
        }
        ASSERT_EQ(keys->size(), row.keys.size());
        for (size_t i = 0; i < row.keys.size(); ++i) {
            EXPECT_EQ((*keys)[i].keyId, fromHex(row.keys[i].first));
            const Bytes key = fromHex(row.keys[i].second);
            // std::equal reads as many bytes from the parsed key as the expected key holds, so
            // only the parsed key's leading bytes are compared against the 16-byte hex value.
            EXPECT_TRUE(std::equal(key.begin(), key.end(), (*keys)[i].key.begin()));
        }
    }
}

TEST(ClearKeyLicenseTest, KeyIdSizeLimits) {
    // Builds a one-key license whose key id is keyIdSize bytes of 0xab, so the limit applies to
    // the decoded length and not the text length: 255 bytes is the largest id accepted and 256 the
    // smallest refused.
    auto license = [](size_t keyIdSize) {
        const Bytes keyId(keyIdSize, 0xab);
        return std::string(R"({"keys":[{"kty":"oct","kid":")") + base64UrlEncode(keyId) +
               R"(","k":")" KEY_1 R"("}]})";
    };
    EXPECT_TRUE(parseLicense(view(license(255))).has_value());
    EXPECT_FALSE(parseLicense(view(license(256))).has_value());
}

TEST(ClearKeyLicenseTest, RefusesOversizedAndNullInput) {
    std::string big = R"({"keys":[{"kty":"oct","kid":")" KID_A R"(","k":")" KEY_1 R"("}],"pad":")";
    // The padding member alone is kMaxLicenseSize characters, so the whole text goes over the
    // limit by the length of the rest, whatever the limit's value, while the JSON itself stays
    // well-formed.
    big += std::string(kMaxLicenseSize, 'x') + "\"}";
    EXPECT_FALSE(parseLicense(view(big)).has_value());
    // A null pointer with a nonzero length must be refused without being read.
    EXPECT_FALSE(parseLicense(ByteView{nullptr, 10}).has_value());
}

TEST(ClearKeyLicenseTest, RefusesDeepNesting) {
    // The root object is one level, the arrays in "x" the rest.
    auto nested = [](const char* start, int depth) {
        // depth - 1 nested empty arrays plus the root object make depth levels; for example, depth
        // 3 appends ,"x":[[]]}. The start strings leave the root object open so that the closing
        // brace here ends it.
        const std::string arrays = std::string(depth - 1, '[') + std::string(depth - 1, ']');
        return std::string(start) + R"(,"x":)" + arrays + "}";
    };
    const char* license = R"({"keys":[{"kty":"oct","kid":")" KID_A R"(","k":")" KEY_1 R"("}])";
    const char* initData = R"({"kids":[")" KID_A R"("])";
    EXPECT_TRUE(parseLicense(view(nested(license, kMaxJsonDepth))).has_value());
    EXPECT_FALSE(parseLicense(view(nested(license, kMaxJsonDepth + 1))).has_value());
    EXPECT_TRUE(parseKeyIdsInitData(view(nested(initData, kMaxJsonDepth))).has_value());
    EXPECT_FALSE(parseKeyIdsInitData(view(nested(initData, kMaxJsonDepth + 1))).has_value());
}

TEST(ClearKeyLicenseTest, BuildsTheLicenseRequest) {
    // Ids come out in the order given, as unpadded base64url, with no whitespace and type
    // "temporary".
    EXPECT_EQ(buildLicenseRequest({fromHex(KID_A_HEX), fromHex(KID_B_HEX)}),
              R"({"kids":[")" KID_A R"(",")" KID_B R"("],"type":"temporary"})");
}

TEST(ClearKeyLicenseTest, ParsesKeyIdsInitData) {
    struct Row {
        const char* json;
        std::optional<std::vector<const char*>> keyIds;
    };
    // {{}} means accepted with no ids, so an empty kids list is valid here even though an empty
    // keys list makes no valid license. The padded and unpadded spellings of one id decode to the
    // same bytes, and that id comes back only once.
    const Row rows[] = {
        {R"({"kids":[")" KID_A R"(",")" KID_B R"("]})", {{KID_A_HEX, KID_B_HEX}}},
        {R"({"kids":[")" KID_A R"(",")" KID_A R"(=="]})", {{KID_A_HEX}}},  // same id twice
        {R"({"kids":[]})", {{}}},
        {R"({"kids":["AQID+"]})", std::nullopt},
        {R"({"kids":[""]})", std::nullopt},
        {R"({"kids":[7]})", std::nullopt},
        {R"({"kids":")" KID_A R"("})", std::nullopt},
        {R"({"keys":[]})", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        const std::optional<std::vector<Bytes>> ids = parseKeyIdsInitData(view(row.json));
        ASSERT_EQ(ids.has_value(), row.keyIds.has_value());
        if (!ids) {
            continue;
        }
        std::vector<Bytes> expected;
        for (const char* id : *row.keyIds) {
            expected.push_back(fromHex(id));
        }
        EXPECT_EQ(*ids, expected);
    }
}

}  // namespace
