#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/Bytes.h"

// AES-128 only: 'cenc' content keys are 16 bytes.
constexpr size_t kAesKeySize = 16;
using AesKey = std::array<uint8_t, kAesKeySize>;

// Key ids are 16 bytes in practice; the Clear Key formats allow other sizes,
// and one byte of length is plenty.
constexpr size_t kMaxKeyIdSize = 255;

struct ContentKey {
    Bytes keyId;
    AesKey key;
};
