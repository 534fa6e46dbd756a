// When the daemon's loop spins for the next request instead of sleeping:
// only right after a request that came within the spin of its reply before.

#include "daemon/SpinWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using std::chrono::microseconds;

TEST(SpinWaitTest, SpinsOnlyForAClientInATightLoop) {
    const SpinWait::Clock::time_point start = SpinWait::Clock::now();
    const struct {
        const char* name;
        std::vector<microseconds> gaps;  // from each reply to the next request
        bool spins;
    } cases[] = {
        {"no request yet", {}, false},
        {"a first request", {microseconds(0)}, false},
        {"the next at once", {microseconds(0), microseconds(30)}, true},
        {"the next at the limit", {microseconds(0), microseconds(200)}, true},
        {"the next later", {microseconds(0), microseconds(201)}, false},
        {"a pause after a tight loop",
         {microseconds(0), microseconds(5), microseconds(40000)},
         false},
        {"a tight loop again", {microseconds(0), microseconds(40000), microseconds(5)}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpinWait spin;
        SpinWait::Clock::time_point at = start;
        for (const microseconds gap : c.gaps) {
            at += gap;
            spin.arrived(at);
            at += microseconds(1000);  // handling the request
            spin.replied(at);
        }
        EXPECT_EQ(spin.budget(), c.spins ? SpinWait::kMaxSpin : SpinWait::Clock::duration::zero());
    }
}

}  // namespace
