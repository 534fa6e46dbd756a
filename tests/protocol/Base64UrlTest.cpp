#include "protocol/Base64Url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "tests/support/Hex.h"

namespace {

using testing_support::fromHex;
using widevine::base64UrlDecode;
using widevine::base64UrlEncode;

struct CodingRow {
    const char* hex;
    const char* encoded;  // unpadded, as the encoder writes it
    const char* padded;
};

// RFC 4648 section 10 lengths (0, 1, 2, 3 bytes past a group), plus bytes
// that land on '-' and '_', the two characters base64url changes.
const CodingRow kCodingRows[] = {
    {"", "", ""},
    {"66", "Zg", "Zg=="},
    {"666f", "Zm8", "Zm8="},
    {"666f6f", "Zm9v", "Zm9v"},
    {"666f6f62", "Zm9vYg", "Zm9vYg=="},
    {"fbff", "-_8", "-_8="},
    {"fbefbe", "----", "----"},
    {"ffffff", "____", "____"},
    {"0102030405060708090a0b0c0d0e0f10", "AQIDBAUGBwgJCgsMDQ4PEA", "AQIDBAUGBwgJCgsMDQ4PEA=="},
};

TEST(Base64UrlTest, EncodesWithoutPaddingAndDecodesBothForms) {
    for (const CodingRow& row : kCodingRows) {
        SCOPED_TRACE(row.padded);
        const Bytes bytes = fromHex(row.hex);
        EXPECT_EQ(base64UrlEncode(bytes), row.encoded);
        EXPECT_EQ(base64UrlDecode(row.encoded), bytes);
        EXPECT_EQ(base64UrlDecode(row.padded), bytes);
    }
}

TEST(Base64UrlTest, RefusesMalformedText) {
    const char* const kBad[] = {
        "Zm9v+A",  // '+' belongs to standard base64, not base64url
        "Zm9v/A",  // likewise '/'
        "AQ+/",    // both, in a whole group
        "AQ\"",    // a quote, as if a JSON string ran on
        "Zm9 v",   // whitespace
        "Z",       // one character cannot hold a byte
        "Zm9vY",   // nor can five
        "Zg=",     // padding that does not complete the group
        "Zg===",   // too much padding
        "Z===",    // padding eating into the data
        "====",    // nothing but padding
        "Zm=9",    // padding in the middle
        "=AQ",     // padding in front
        "Zh",      // leftover bits not zero: 'h' sets bits past the byte
        "Zm9=",    // likewise for two bytes
    };
    for (const char* text : kBad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64UrlDecode(text).has_value());
    }
    EXPECT_FALSE(base64UrlDecode(std::string_view("Zg\0\0", 4)).has_value());
}

TEST(Base64UrlTest, RoundTripsEveryLength) {
    Bytes bytes;
    for (int length = 0; length < 20; ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes);
        bytes.push_back(static_cast<uint8_t>(0xf7 * length + 0x3e));
    }
}

}  // namespace
