#pragma once

#include <gtest/gtest.h>

#include "tests/fakecdm/FakeCdmControl.h"

// A test of code that drives the fake CDM library: each test starts from a
// reset control block, whatever the test before it left, and then sets up
// what it drives in SetUpWithCdm.
class FakeCdmTest : public testing::Test {
protected:
    void SetUp() final {
        cdm_ = openFakeCdm(FAKE_CDM_PATH);
        ASSERT_NE(cdm_, nullptr) << FAKE_CDM_PATH;
        cdm_->reset();
        SetUpWithCdm();
    }
    virtual void SetUpWithCdm() {}

    const FakeCdmControl* cdm_ = nullptr;
};
