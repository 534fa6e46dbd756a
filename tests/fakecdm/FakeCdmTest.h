#pragma once

#include <gtest/gtest.h>

#include "tests/fakecdm/FakeCdmControl.h"

// A test of code that drives the fake CDM library: each test starts from a
// reset control block, whatever the test before it left.
class FakeCdmTest : public testing::Test {
protected:
    void SetUp() override {
        cdm_ = openFakeCdm(FAKE_CDM_PATH);
        ASSERT_NE(cdm_, nullptr) << FAKE_CDM_PATH;
        cdm_->reset();
    }

    const FakeCdmControl* cdm_ = nullptr;
};
