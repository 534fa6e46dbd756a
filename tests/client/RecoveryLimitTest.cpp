// How many new daemons a client tries before it gives up on a CDM that keeps
// failing: counted within the window, or for good with a window of zero.
// A connection made from a socket cannot be made again, so each attempt here
// fails at once and only the count is tested.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/src/ClientConnection.h"
#include "client/src/Recovery.h"

namespace widevine {
namespace {

struct LimitCase {
    const char* name;
    unsigned maxRecoveries;
    std::chrono::milliseconds window;
    unsigned attemptsBeforeGivingUp;
    const char* givingUp;
};

class RecoveryLimitTest : public ::testing::TestWithParam<LimitCase> {};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(RecoveryLimitTest, GivesUpPastTheLimit) {
    const LimitCase& c = GetParam();
    RecoveryOptions options;
    options.maxRecoveries = c.maxRecoveries;
    options.window = c.window;
    Recovery recovery(options);
    ClientConnection connection;
    for (unsigned attempt = 0; attempt < c.attemptsBeforeGivingUp; ++attempt) {
        RecoveryReport report;
        const Result<> back = recovery.recover(connection, "closed", report);
        ASSERT_FALSE(back.ok());
        EXPECT_NE(back.message().find("cannot be made again"), std::string::npos) << back.message();
        EXPECT_EQ(report.attempts, 1u);
    }
    RecoveryReport report;
    const Result<> back = recovery.recover(connection, "closed", report);
    EXPECT_EQ(back.error(), ClientError::kDisconnected);
    EXPECT_EQ(back.message(),
              std::string("gave up on the daemon: ") + c.givingUp + " (last: closed)");
    EXPECT_EQ(report.attempts, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Limits,
    RecoveryLimitTest,
    ::testing::Values(LimitCase{"Default", 3, std::chrono::milliseconds(60000), 3,
                                "it failed 4 times within 60 s"},
                      // A window of zero forgets nothing: without that, every attempt
                      // would fall outside it and a crashing CDM would loop for ever.
                      LimitCase{"ZeroWindowCountsForGood", 2, std::chrono::milliseconds(0), 2,
                                "it failed 3 times"},
                      LimitCase{"None", 0, std::chrono::milliseconds(60000), 0,
                                "it failed once within 60 s"}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace widevine
