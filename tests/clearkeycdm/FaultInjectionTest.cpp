// The development CDM's injected faults: what CLEARKEY_CDM_FAULT says, and
// the crash coming at exactly the planned call, once per marker file.

#include "clearkeycdm/FaultInjection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

// The injected crash is a write through a null pointer. Under
// AddressSanitizer its own handler reports that fault and then aborts (the
// tests run it with abort_on_error=1), so the process dies of SIGABRT there.
#ifdef __SANITIZE_ADDRESS__
constexpr int kCrashSignal = SIGABRT;
#else
// Without AddressSanitizer the null write raises SIGSEGV directly; every death test below matches
// on whichever of the two signals this build selects.
constexpr int kCrashSignal = SIGSEGV;
#endif

using Action = FaultPlan::Action;
using Point = FaultPlan::Point;

// Each row gives a CLEARKEY_CDM_FAULT text and the plan it must yield. Rows expecting kNone are
// the refused forms. Together they fix the accepted grammar: a lowercase action, an exact point
// name, and a positive count without a leading zero (1000001 is refused). Only "slow" takes a
// fourth field, a duration from 1 up to 600000 ms (0 and 600001 are refused).
TEST(FaultInjectionTest, PlansAreWhatCallAndWhichOneOrNothingWithAComplaint) {
    const struct {
        const char* text;
        Action action;
        Point point;
        uint32_t nth;
        uint32_t slowMs;
    } cases[] = {
        {"crash:decode:5", Action::kCrash, Point::kDecode, 5, 0},
        {"hang:decrypt:3", Action::kHang, Point::kDecrypt, 3, 0},
        {"crash:update:1", Action::kCrash, Point::kUpdate, 1, 0},
        {"hang:timer:2", Action::kHang, Point::kTimer, 2, 0},
        {"slow:update:1:1500", Action::kSlow, Point::kUpdate, 1, 1500},
        {"crash:decode:0", Action::kNone, Point::kDecode, 0, 0},
        {"crash:decode:01", Action::kNone, Point::kDecode, 0, 0},
        {"crash:decode:", Action::kNone, Point::kDecode, 0, 0},
        {"crash:decode", Action::kNone, Point::kDecode, 0, 0},
        {"crash:decode:2x", Action::kNone, Point::kDecode, 0, 0},
        {"crash:decode:1000001", Action::kNone, Point::kDecode, 0, 0},
        {"crash:decoder:1", Action::kNone, Point::kDecode, 0, 0},
        {"Crash:decode:1", Action::kNone, Point::kDecode, 0, 0},
        {"explode:decode:1", Action::kNone, Point::kDecode, 0, 0},
        {"crash:decode:1:5", Action::kNone, Point::kDecode, 0, 0},
        {"slow:decode:1", Action::kNone, Point::kDecode, 0, 0},
        {"slow:decode:1:0", Action::kNone, Point::kDecode, 0, 0},
        {"slow:decode:1:600001", Action::kNone, Point::kDecode, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        // Each text is parsed with the same marker path, so an accepted plan must carry it through
        // unchanged as onceMarker.
        const FaultPlan plan = FaultPlan::parse(c.text, "/marker", error);
        EXPECT_EQ(plan.action, c.action);
        // The complaint and the refusal go together: error is filled exactly when the plan is
        // kNone.
        EXPECT_EQ(error.empty(), c.action != Action::kNone);
        // The remaining fields are checked only for accepted plans; a refused plan's point, nth
        // and slowMs are not compared.
        if (c.action != Action::kNone) {
            EXPECT_EQ(plan.point, c.point);
            EXPECT_EQ(plan.nth, c.nth);
            EXPECT_EQ(plan.slowMs, c.slowMs);
            EXPECT_EQ(plan.onceMarker, "/marker");
        }
    }
    // Null and empty text mean "no plan" rather than a malformed one. The same error string is
    // checked after both calls, so neither call may write a complaint.
    std::string error;
    EXPECT_EQ(FaultPlan::parse(nullptr, nullptr, error).action, Action::kNone);
    EXPECT_EQ(FaultPlan::parse("", nullptr, error).action, Action::kNone);
    EXPECT_TRUE(error.empty());
}

// Each test gets a fresh temporary directory, so the marker file never exists when a test begins.
class FaultInjectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array and
        // not a string literal.
        char directory[] = "/tmp/faultinjection.XXXXXX";
        ASSERT_NE(::mkdtemp(directory), nullptr);
        directory_ = directory;
        marker_ = directory_ + "/once";
    }
    // The marker is unlinked before rmdir, because rmdir only removes an empty directory.
    void TearDown() override {
        ::unlink(marker_.c_str());
        ::rmdir(directory_.c_str());
    }

    // An empty marker becomes nullptr, which gives a plan with no once-marker, so the crash
    // repeats in every process.
    FaultPlan crashAtThirdDecrypt(const std::string& marker) const {
        std::string error;
        return FaultPlan::parse("crash:decrypt:3", marker.empty() ? nullptr : marker.c_str(),
                                error);
    }

    std::string directory_;
    std::string marker_;
};

// Calls at other points do not advance the decrypt count, so the crash comes at the third kDecrypt
// call overall. The crash happens in the death-test child, so this process carries on.
TEST_F(FaultInjectorTest, CrashesAtThePlannedCallOfItsKindOnly) {
    FaultInjector faults(crashAtThirdDecrypt(""));
    faults.at(Point::kDecrypt);
    faults.at(Point::kDecode);
    faults.at(Point::kUpdate);
    faults.at(Point::kDecrypt);
    EXPECT_EXIT(faults.at(Point::kDecrypt), ::testing::KilledBySignal(kCrashSignal), "");
    // Every process that plans it gets it.
    FaultInjector again(crashAtThirdDecrypt(""));
    again.at(Point::kDecrypt);
    again.at(Point::kDecrypt);
    EXPECT_EXIT(again.at(Point::kDecrypt), ::testing::KilledBySignal(kCrashSignal), "");
}

TEST_F(FaultInjectorTest, WithAMarkerOnlyTheFirstProcessCrashes) {
    // Forked, not run again from the start: the child makes its marker where
    // this process looks.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Each call builds its own injector, so both runs count their decrypts from zero.
    const auto thirdDecrypt = [this] {
        FaultInjector faults(crashAtThirdDecrypt(marker_));
        for (int i = 0; i < 3; ++i) {
            faults.at(Point::kDecrypt);
        }
    };
    // The dying child creates the marker before it crashes; the access check below finds it
    // because the fast style forks from this very point.
    EXPECT_EXIT(thirdDecrypt(), ::testing::KilledBySignal(kCrashSignal), "");
    EXPECT_EQ(::access(marker_.c_str(), F_OK), 0);
    // This run survives only because the marker already exists; if it crashed, the test process
    // itself would die.
    thirdDecrypt();
}

// The timing brackets only the second timer call, the planned one. The third call after it must
// return normally.
TEST_F(FaultInjectorTest, ASlowCallSleepsThenGoesOn) {
    std::string error;
    FaultInjector faults(FaultPlan::parse("slow:timer:2:50", nullptr, error));
    faults.at(Point::kTimer);
    const auto start = std::chrono::steady_clock::now();
    faults.at(Point::kTimer);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    faults.at(Point::kTimer);
}

}  // namespace
