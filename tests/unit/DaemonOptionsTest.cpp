// widevined's command line, WIDEVINED_CDM_CALL_TIMEOUT, WIDEVINED_DECRYPT_PAUSE_MS and
// WIDEVINED_PRELOAD_CDM.

#include "daemon/DaemonOptions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using Action = DaemonOptions::Action;

// widevined's command line with these arguments, in this environment.
DaemonOptions parseWith(const std::vector<const char*>& arguments,
                        const DaemonOptions::Environment& environment) {
    std::vector<const char*> argv = {"widevined"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return DaemonOptions::parse(static_cast<int>(argv.size()), argv.data(), environment);
}

// Each row is the text of a timeout and the milliseconds it must give, -1 when it must be refused.
// The limit is exact: "3600" is taken and "3600.001" is one millisecond over. "0.0001" has a
// fourth decimal, so it is refused. Leading zeros, as in "007", are read as decimal. A sign,
// exponent, unit, comma, surrounding space or empty text is refused.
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
    // The trace names the input text, so a failing case shows which row it came from.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The result is an optional duration: empty when refused, otherwise a count of
        // milliseconds.
        const auto timeout = DaemonOptions::parseTimeout(c.text);
        if (c.ms < 0) {
            EXPECT_FALSE(timeout);
        } else {
            // ASSERT ends the test here instead of dereferencing an empty result below.
            ASSERT_TRUE(timeout);
            // The count is in milliseconds, so "0.001" must give 1 and "1.25" must give 1250.
            EXPECT_EQ(timeout->count(), c.ms);
        }
    }
}

// Rows give the arguments after the program name, the value of WIDEVINED_CDM_CALL_TIMEOUT (nullptr
// when unset), the expected action, the timeout in milliseconds and the exact error text. An unset
// or empty variable leaves the timeout at 0. The option beats the variable, even "0" over "2", and
// the last of repeated options wins. Both "--opt value" and "--opt=value" work, and a longer name
// is not taken as the option. --help or -h wins over options before it and over unknown ones after
// it.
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
    // argv is built here rather than through parseWith, because parse is handed the variable's
    // text itself and not a filled-in Environment.
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"widevined"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // The trace writes "unset" for a null variable, since a null char pointer cannot be added
        // to a string.
        SCOPED_TRACE(::testing::PrintToString(c.arguments) + " env " +
                     (c.environment ? c.environment : "unset"));
        const DaemonOptions options =
            DaemonOptions::parse(static_cast<int>(argv.size()), argv.data(), c.environment);
        EXPECT_EQ(options.action, c.action);
        EXPECT_EQ(options.error, c.error);
        // The timeout is compared only when the daemon is to run; for help, version and usage
        // errors the row's 0 is not checked.
        if (c.action == Action::kRun) {
            EXPECT_EQ(options.cdmCallTimeout, milliseconds(c.ms));
        }
    }
}

// Each row is a pause text and the milliseconds it must give, -1 when refused. Only plain decimal
// digits from 0 to 1000 are taken, and leading zeros are allowed ("0005" is 5). "1001" is over the
// limit. A twenty-digit number, too big for a 64-bit integer, is refused. A fraction, sign, space
// on either side or unit is refused.
TEST(DaemonOptionsTest, PausesAreWholeMillisecondsUpToASecond) {
    const struct {
        const char* text;
        long long ms;  // -1: refused
    } cases[] = {
        {"0", 0},    {"5", 5},     {"1000", 1000},
        {"0005", 5}, {"1001", -1}, {"99999999999999999999", -1},
        {"", -1},    {"2.5", -1},  {"-1", -1},
        {"+1", -1},  {" 1", -1},   {"1 ", -1},
        {"5ms", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto pause = DaemonOptions::parsePause(c.text);
        if (c.ms < 0) {
            EXPECT_FALSE(pause);
        } else {
            ASSERT_TRUE(pause);
            EXPECT_EQ(pause->count(), c.ms);
        }
    }
    // A null text, as for an unset variable, gives no pause rather than a pause of 0.
    EXPECT_FALSE(DaemonOptions::parsePause(nullptr));
}

// Rows give the arguments, WIDEVINED_DECRYPT_PAUSE_MS, WIDEVINED_CDM_CALL_TIMEOUT, the action, the
// pause (-1 when it must stay empty), the timeout and the error. An unset or empty variable leaves
// the pause empty, while "0" sets it. An option that takes a value takes the next argument even
// when that looks like an option: "--cdm-call-timeout --decrypt-pause-ms 0" reports
// '--decrypt-pause-ms' as a bad number of seconds. A good pause variable does not hide a bad
// timeout variable.
TEST(DaemonOptionsTest, ThePauseStaysUnsetUnlessAskedAndItsOptionWins) {
    const struct {
        std::vector<const char*> arguments;
        const char* pauseVariable;
        const char* timeoutVariable;
        Action action;
        long long pauseMs;  // -1: unset
        long long timeoutMs;
        const char* error;
    } cases[] = {
        {{}, nullptr, nullptr, Action::kRun, -1, 0, ""},
        {{}, "", nullptr, Action::kRun, -1, 0, ""},
        {{}, "0", nullptr, Action::kRun, 0, 0, ""},
        {{"--decrypt-pause-ms", "0"}, nullptr, nullptr, Action::kRun, 0, 0, ""},
        {{"--decrypt-pause-ms=12"}, nullptr, nullptr, Action::kRun, 12, 0, ""},
        // The default, stated: set, though nothing changes.
        {{"--decrypt-pause-ms", "5"}, nullptr, nullptr, Action::kRun, 5, 0, ""},
        {{"--decrypt-pause-ms", "0"}, "20", nullptr, Action::kRun, 0, 0, ""},
        {{"--decrypt-pause-ms", "1", "--decrypt-pause-ms", "2"},
         nullptr,
         nullptr,
         Action::kRun,
         2,
         0,
         ""},
        // Each option keeps to its own value.
        {{"--cdm-call-timeout", "1", "--decrypt-pause-ms", "3"},
         nullptr,
         nullptr,
         Action::kRun,
         3,
         1000,
         ""},
        {{"--decrypt-pause-ms", "3"}, nullptr, "2", Action::kRun, 3, 2000, ""},
        {{}, "4", "0.5", Action::kRun, 4, 500, ""},
        {{"--decrypt-pause-ms"},
         nullptr,
         nullptr,
         Action::kUsageError,
         -1,
         0,
         "--decrypt-pause-ms needs a number of milliseconds"},
        {{"--cdm-call-timeout", "--decrypt-pause-ms", "0"},
         nullptr,
         nullptr,
         Action::kUsageError,
         -1,
         0,
         "--cdm-call-timeout: '--decrypt-pause-ms' is not a number of seconds from 0 to 3600"},
        {{"--decrypt-pause-ms", "1001"},
         nullptr,
         nullptr,
         Action::kUsageError,
         -1,
         0,
         "--decrypt-pause-ms: '1001' is not a whole number of milliseconds from 0 to 1000"},
        {{"--decrypt-pause-ms=0.5"},
         nullptr,
         nullptr,
         Action::kUsageError,
         -1,
         0,
         "--decrypt-pause-ms: '0.5' is not a whole number of milliseconds from 0 to 1000"},
        {{"--decrypt-pause-ms="},
         nullptr,
         nullptr,
         Action::kUsageError,
         -1,
         0,
         "--decrypt-pause-ms: '' is not a whole number of milliseconds from 0 to 1000"},
        {{"--decrypt-pause"},
         nullptr,
         nullptr,
         Action::kUsageError,
         -1,
         0,
         "unknown option '--decrypt-pause'"},
        // A bad environment is not hidden by a good option.
        {{"--decrypt-pause-ms", "0"},
         "5ms",
         nullptr,
         Action::kUsageError,
         -1,
         0,
         "WIDEVINED_DECRYPT_PAUSE_MS: '5ms' is not a whole number of milliseconds from 0 to "
         "1000"},
        {{},
         "0",
         "x",
         Action::kUsageError,
         -1,
         0,
         "WIDEVINED_CDM_CALL_TIMEOUT: 'x' is not a number of seconds from 0 to 3600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments) + " pause env " +
                     (c.pauseVariable ? c.pauseVariable : "unset"));
        // Only the two variables under test are filled in; preloadCdm keeps the Environment's
        // default.
        DaemonOptions::Environment environment;
        environment.decryptPause = c.pauseVariable;
        environment.cdmCallTimeout = c.timeoutVariable;
        // parseWith puts the program name in front of the arguments.
        const DaemonOptions options = parseWith(c.arguments, environment);
        EXPECT_EQ(options.action, c.action);
        EXPECT_EQ(options.error, c.error);
        if (c.action == Action::kRun) {
            // Whether a pause is present must match the row. The value is compared only when both
            // sides have one, so a mismatch is reported once and an empty optional is never
            // dereferenced.
            EXPECT_EQ(options.decryptPause.has_value(), c.pauseMs >= 0);
            if (options.decryptPause && c.pauseMs >= 0) {
                EXPECT_EQ(*options.decryptPause, milliseconds(c.pauseMs));
            }
            // The timeout is checked in every running row, to show that the pause option and
            // variable leave it alone.
            EXPECT_EQ(options.cdmCallTimeout, milliseconds(c.timeoutMs));
        }
    }
}

// Rows give the arguments, WIDEVINED_PRELOAD_CDM, the action, whether the CDM is preloaded and the
// error. The variable takes only "1" or "0", and empty counts as unset. The option is a bare flag:
// it turns preloading on even over a variable of "0". With a value attached, as in
// "--preload-cdm=1", it is an unknown option.
TEST(DaemonOptionsTest, ThePreloadIsOffUnlessAskedForAndTheOptionTurnsItOn) {
    const struct {
        std::vector<const char*> arguments;
        const char* variable;
        Action action;
        bool preload;
        const char* error;
    } cases[] = {
        {{}, nullptr, Action::kRun, false, ""},
        {{}, "", Action::kRun, false, ""},
        {{}, "1", Action::kRun, true, ""},
        {{}, "0", Action::kRun, false, ""},
        {{"--preload-cdm"}, nullptr, Action::kRun, true, ""},
        {{"--preload-cdm"}, "0", Action::kRun, true, ""},
        {{"--preload-cdm", "--decrypt-pause-ms", "0"}, nullptr, Action::kRun, true, ""},
        {{}, "yes", Action::kUsageError, false, "WIDEVINED_PRELOAD_CDM: 'yes' is not 1 or 0"},
        {{"--preload-cdm=1"},
         nullptr,
         Action::kUsageError,
         false,
         "unknown option '--preload-cdm=1'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments) + " env " +
                     (c.variable ? c.variable : "unset"));
        DaemonOptions::Environment environment;
        // Only the preload variable is set, so the pause and timeout variables stay unset.
        environment.preloadCdm = c.variable;
        const DaemonOptions options = parseWith(c.arguments, environment);
        EXPECT_EQ(options.action, c.action);
        EXPECT_EQ(options.error, c.error);
        // preloadCdm is checked only when the daemon is to run.
        if (c.action == Action::kRun) {
            EXPECT_EQ(options.preloadCdm, c.preload);
        }
    }
}

}  // namespace
