// Allocation failures inside the library reach a C caller as an error code,
// never as an exception: every allocation of a call is made to fail in turn.
// A binary of its own, as it replaces the global operator new.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "widevine_client.h"

namespace {

// Allocations left before the next one fails; negative: none fails.
std::atomic<long> allocationsLeft{-1};

}  // namespace

void* operator new(std::size_t size) {
    if (allocationsLeft.load() >= 0 && allocationsLeft.fetch_sub(1) == 0) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size != 0 ? size : 1)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace {

// Runs `call` with its n-th allocation failing, for n = 0, 1, ... until it
// gets through with no failure; returns how many allocations it made.
template <typename Call>
long sweep(Call&& call) {
    for (long n = 0;; ++n) {
        allocationsLeft = n;
        const bool failed = call();
        const bool allocationFailed = allocationsLeft.load() < 0;
        allocationsLeft = -1;
        if (!allocationFailed) {
            EXPECT_FALSE(failed) << "failed with every allocation granted";
            return n;
        }
        EXPECT_TRUE(failed) << "allocation " << n << " failed unnoticed";
    }
}

TEST(OutOfMemoryTest, CallsReportItAsAnErrorCode) {
    const std::string challenge = R"({"kids":["AQIDBAUGBwgJCgsMDQ4PEA"],"type":"temporary"})";
    const auto* asked = reinterpret_cast<const uint8_t*>(challenge.data());
    const char* keys = "0102030405060708090a0b0c0d0e0f10:00112233445566778899aabbccddeeff";

    long made = sweep([&] {
        widevine_client* client = widevine_client_create();
        if (client == nullptr) {
            return true;
        }
        uint8_t license[256];
        size_t size = 0;
        const int status = widevine_client_clear_key_license(client, keys, asked, challenge.size(),
                                                             license, sizeof license, &size);
        if (status != WIDEVINE_OK) {
            EXPECT_EQ(status, WIDEVINE_ERR_NO_MEMORY);
            EXPECT_STREQ(widevine_client_error(client), "out of memory");
        }
        widevine_client_destroy(client);
        return status != WIDEVINE_OK;
    });
    EXPECT_GT(made, 3);

    // Failures that build a message on the way out.
    widevine_client* client = widevine_client_create();
    ASSERT_NE(client, nullptr);
    made = sweep([&] {
        const int status = widevine_client_connect(client, "/tmp/wvclienttest-no-such-socket");
        EXPECT_TRUE(status == WIDEVINE_ERR_NOT_CONNECTED || status == WIDEVINE_ERR_NO_MEMORY)
            << status;
        return status == WIDEVINE_ERR_NO_MEMORY;
    });
    EXPECT_GT(made, 0);
    widevine_client_destroy(client);
}

}  // namespace
