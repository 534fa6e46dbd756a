// widevined's command line and WIDEVINED_CDM_CALL_TIMEOUT.

#include "daemon/DaemonOptions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using Action = DaemonOptions::Action;

TEST(DaemonOptionsTest, TimeoutsAreSecondsWithAtMostThreeDecimals) {
    const struct {
        const char* text;
        long long ms;  // -1: refused
    } cases[] = {
        {"5", 5000},       {"0", 0},      {"0.2", 200},     {"1.25", 1250}, {"0.001", 1},
        {"3600", 3600000}, {"007", 7000}, {"3600.001", -1}, {"3601", -1},   {"99999999999", -1},
        {"0.0001", -1},    {"1.", -1},    {".5", -1},       {"-1", -1},     {"+1", -1},
        {"1e3", -1},       {"5s", -1},    {" 5", -1},       {"", -1},       {"1,5", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto timeout = DaemonOptions::parseTimeout(c.text);
        if (c.ms < 0) {
            EXPECT_FALSE(timeout);
        } else {
            ASSERT_TRUE(timeout);
            EXPECT_EQ(timeout->count(), c.ms);
        }
    }
}

TEST(DaemonOptionsTest, TheOptionWinsOverTheEnvironmentAndMistakesAreUsageErrors) {
    const struct {
        std::vector<const char*> arguments;
        const char* environment;
        Action action;
        long long ms;
        const char* error;
    } cases[] = {
        {{}, nullptr, Action::kRun, 0, ""},
        {{}, "", Action::kRun, 0, ""},
        {{}, "2", Action::kRun, 2000, ""},
        {{"--cdm-call-timeout", "3"}, nullptr, Action::kRun, 3000, ""},
        {{"--cdm-call-timeout=0.5"}, nullptr, Action::kRun, 500, ""},
        {{"--cdm-call-timeout", "3"}, "2", Action::kRun, 3000, ""},
        {{"--cdm-call-timeout", "0"}, "2", Action::kRun, 0, ""},
        {{"--cdm-call-timeout", "1", "--cdm-call-timeout", "4"}, nullptr, Action::kRun, 4000, ""},
        {{"--cdm-call-timeout"},
         nullptr,
         Action::kUsageError,
         0,
         "--cdm-call-timeout needs a number of seconds"},
        {{"--cdm-call-timeout", "soon"},
         nullptr,
         Action::kUsageError,
         0,
         "--cdm-call-timeout: 'soon' is not a number of seconds from 0 to 3600"},
        {{"--cdm-call-timeout="},
         nullptr,
         Action::kUsageError,
         0,
         "--cdm-call-timeout: '' is not a number of seconds from 0 to 3600"},
        {{"--cdm-call-timeoutx=1"},
         nullptr,
         Action::kUsageError,
         0,
         "unknown option '--cdm-call-timeoutx=1'"},
        // A bad environment is not hidden by a good option.
        {{"--cdm-call-timeout", "3"},
         "5m",
         Action::kUsageError,
         0,
         "WIDEVINED_CDM_CALL_TIMEOUT: '5m' is not a number of seconds from 0 to 3600"},
        {{"--help", "--frobnicate"}, nullptr, Action::kHelp, 0, ""},
        {{"--cdm-call-timeout", "1", "-h"}, nullptr, Action::kHelp, 0, ""},
        {{"--version"}, nullptr, Action::kVersion, 0, ""},
        {{"--frobnicate"}, nullptr, Action::kUsageError, 0, "unknown option '--frobnicate'"},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"widevined"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(::testing::PrintToString(c.arguments) + " env " +
                     (c.environment ? c.environment : "unset"));
        const DaemonOptions options =
            DaemonOptions::parse(static_cast<int>(argv.size()), argv.data(), c.environment);
        EXPECT_EQ(options.action, c.action);
        EXPECT_EQ(options.error, c.error);
        if (c.action == Action::kRun) {
            EXPECT_EQ(options.cdmCallTimeout, milliseconds(c.ms));
        }
    }
}

}  // namespace
