/*
 * Checks that requestedKeyIds pulls the key IDs out of a JSON license request, decoding each entry
 * of the "kids" array into bytes, and yields no value for anything else. The table covers
 * whitespace and member order, an empty array, a misnamed member, unterminated JSON, a bad
 * character, an empty ID, a JSON escape, a string where an array belongs and a binary protobuf
 * request.
 */
#include "client/src/ClearKey.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using widevine::clearkey::Bytes;
using widevine::clearkey::requestedKeyIds;

TEST(ClearKeyTest, RequestedKeyIds) {
    const Bytes kid1{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                     0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
    const Bytes kid2(16, 0xff);
    struct Case {
        std::string request;
        std::optional<std::vector<Bytes>> kids;
    };
    const Case cases[] = {
        {R"({"kids":["AQIDBAUGBwgJCgsMDQ4PEA"],"type":"temporary"})", std::vector<Bytes>{kid1}},
        {R"({ "type" : "temporary", "kids" : [ "AQIDBAUGBwgJCgsMDQ4PEA" , "_____________________w" ] })",
         std::vector<Bytes>{kid1, kid2}},
        {R"({"kids":[]})", std::vector<Bytes>{}},
        {R"({"kid":["AQIDBAUGBwgJCgsMDQ4PEA"]})", std::nullopt},
        {R"({"kids":["AQIDBAUGBwgJCgsMDQ4PEA")", std::nullopt},
        {R"({"kids":["AQ*D"]})", std::nullopt},
        {R"({"kids":[""]})", std::nullopt},
        {R"({"kids":["AQ\u0041"]})", std::nullopt},
        {R"({"kids":"AQID"})", std::nullopt},
        {std::string("\x08\x01\x12\x10", 4), std::nullopt},  // a Widevine protobuf request
    };
    for (const Case& c : cases) {
        // The request is printed on failure, so a broken case shows which input it was.
        EXPECT_EQ(requestedKeyIds(c.request), c.kids) << c.request;
    }
}

}  // namespace
