#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

// What a piece of code printed on standard output and standard error.
struct Output {
    std::string out;
    std::string err;
};

template <typename Body>
Output capture(Body body) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    body();
    Output output;
    output.out = testing::internal::GetCapturedStdout();
    output.err = testing::internal::GetCapturedStderr();
    return output;
}

}  // namespace testing_support
