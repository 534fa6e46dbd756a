/*
 * Tests the license side of the client. parseKeyList turns comma-separated hex KID:KEY pairs into
 * a key list. clearKeyLicenseFetcher answers ClearKey JSON requests from that list. renewingWith
 * wraps a fetcher into a message handler that forwards renewals and passes fetch failures to a
 * listener. The fetcher and the handler are callables, invoked here directly with request bodies.
 */
#include "LicenseFetcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using widevine::ClientError;
using widevine::KeyList;
using Bytes = std::vector<uint8_t>;

const std::string kKid = "0102030405060708090a0b0c0d0e0f10";
const std::string kKey = "00112233445566778899aabbccddeeff";

Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

TEST(LicenseFetcherTest, KeyListsParseOrNameTheBadEntry) {
    struct Case {
        std::string text;
        size_t keys;  // 0: refused
    };
    // Cases are one pair, two distinct KIDs, a repeated KID that counts once, a trailing comma, a
    // KID alone, a short key and empty text.
    const Case cases[] = {
        {kKid + ":" + kKey, 1},
        {kKid + ":" + kKey + ",ffffffffffffffffffffffffffffffff:" + kKey, 2},
        {kKid + ":" + kKey + "," + kKid + ":" + kKey, 1},
        {kKid + ":" + kKey + ",", 0},
        {kKid, 0},
        {kKid + ":" + kKey.substr(2), 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        widevine::Result<KeyList> keys = widevine::parseKeyList(c.text);
        // A refused list counts as 0 keys, so one comparison covers both outcomes. Every refusal's
        // message must mention the KID:KEY form.
        EXPECT_EQ(keys.ok() ? keys.value().size() : 0, c.keys) << c.text;
        EXPECT_TRUE(keys.ok() || keys.message().find("KID:KEY") != std::string::npos);
    }
}

TEST(LicenseFetcherTest, ClearKeyAnswersOnlyWhatItHasKeysFor) {
    widevine::Result<KeyList> keys = widevine::parseKeyList(kKid + ":" + kKey);
    ASSERT_TRUE(keys.ok());
    widevine::LicenseFetcher fetch = widevine::clearKeyLicenseFetcher(keys.value());

    // A renewal names the keys as a first request does.
    for (const char* type : {"temporary", "renewal"}) {
        // The same KID is requested once for each type; each answer must carry the listed key,
        // encoded, under "k".
        widevine::Result<Bytes> license = fetch(
            bytes(std::string(R"({"kids":["AQIDBAUGBwgJCgsMDQ4PEA"],"type":")") + type + "\"}"));
        ASSERT_TRUE(license.ok()) << license.message();
        const std::string json(license.value().begin(), license.value().end());
        EXPECT_NE(json.find("\"k\":\"ABEiM0RVZneImaq7zN3u_w\""), std::string::npos) << json;
    }

    // A KID the list has no key for is refused, and the message names it in hex. A body that is
    // not JSON is refused too.
    widevine::Result<Bytes> unknown = fetch(bytes(R"({"kids":["_____________________w"]})"));
    EXPECT_EQ(unknown.error(), ClientError::kRefused);
    EXPECT_NE(unknown.message().find("ffffffffffffffffffffffffffffffff"), std::string::npos);
    EXPECT_EQ(fetch(bytes("\x08\x01")).error(), ClientError::kRefused);
}

TEST(LicenseFetcherTest, RenewalsGoToTheFetcherAndFailuresAreHeard) {
    std::vector<Bytes> asked;
    bool refuse = false;
    std::string heard;
    widevine::MessageHandler handler = widevine::renewingWith(
        [&](const Bytes& body) -> widevine::Result<Bytes> {
            asked.push_back(body);
            if (refuse) {
                return {ClientError::kRefused, "HTTP 403"};
            }
            return bytes("answer");
        },
        [&](const std::string& why) { heard = why; });
    using Message = widevine::SessionMessage;
    // A renewal goes to the fetcher and its answer comes back. A release is not fetched and gets
    // no answer. Once the fetcher fails, the handler answers nothing and the failure text reaches
    // the listener.
    EXPECT_EQ(handler(Message{{1}, Message::kRenewal, bytes("renew")}), bytes("answer"));
    EXPECT_EQ(handler(Message{{1}, Message::kRelease, bytes("release")}), std::nullopt);
    refuse = true;
    EXPECT_EQ(handler(Message{{1}, Message::kRenewal, bytes("again")}), std::nullopt);
    EXPECT_EQ(heard, "HTTP 403");
    // Only the two renewal bodies reached the fetcher, in order.
    EXPECT_EQ(asked, (std::vector<Bytes>{bytes("renew"), bytes("again")}));
}

}  // namespace
