#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/wvclient/Latencies.h"
#include "tools/wvclient/PlayOptions.h"

namespace {


TEST(PlayOptionsTest, ParsesOrRefusesWithAReason) {
    const std::string kid = "0102030405060708090a0b0c0d0e0f10";
    const std::string key = "00112233445566778899aabbccddeeff";
    struct Case {
        std::vector<std::string> args;
        bool accepted;
    };
    const Case cases[] = {
        {{"in.mp4", "--key", kid + ":" + key}, true},
        {{"--license-url", "http://127.0.0.1:8080/", "in.mp4", "--frames", "10", "--bench"}, true},
        {{"in.mp4"}, false},                                                          // no license
        {{"in.mp4", "--key", kid + ":" + key, "--license-url", "http://x/"}, false},  // both
        {{"--key", kid + ":" + key}, false},                                          // no input
        {{"in.mp4", "--key", kid}, false},                                            // no key
        {{"in.mp4", "--key", kid + ":" + key.substr(2)}, false},                      // short key
        {{"in.mp4", "--key", kid + ":" + key.substr(0, 30) + "zz"}, false},           // not hex
        {{"in.mp4", "--key", kid + ":" + key, "--frames", "-1"}, false},
        {{"in.mp4", "--key", kid + ":" + key, "--frames", "10x"}, false},
        {{"in.mp4", "--key", kid + ":" + key, "--y4m"}, false},  // no value
        {{"in.mp4", "--key", kid + ":" + key, "--speed"}, false},
        {{"in.mp4", "other.mp4", "--key", kid + ":" + key}, false},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        std::vector<std::string> args = c.args;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        wvclient::PlayOptions options;
        std::string problem;
        const bool parsed = wvclient::parsePlayOptions(static_cast<int>(argv.size()), argv.data(),
                                                       options, problem);
        std::string line;
        for (const std::string& arg : c.args) {
            line += arg + " ";
        }
        EXPECT_EQ(parsed, c.accepted) << line << problem;
        EXPECT_EQ(problem.empty(), c.accepted) << line;
    }
}

TEST(LatenciesTest, NearestRankPercentiles) {
    wvclient::Latencies latencies;
    EXPECT_EQ(latencies.percentile(50), 0);
    for (int ms = 100; ms >= 1; --ms) {
        latencies.add(std::chrono::milliseconds(ms));
    }
    EXPECT_DOUBLE_EQ(latencies.percentile(50), 50);
    EXPECT_DOUBLE_EQ(latencies.percentile(99), 99);
    EXPECT_DOUBLE_EQ(latencies.percentile(100), 100);
    latencies.add(std::chrono::milliseconds(1000));
    EXPECT_DOUBLE_EQ(latencies.percentile(99), 100);
}

}  // namespace
