#pragma once

#include <cstddef>
#include <cstdint>

// A borrowed byte range as it arrives across the CDM interface. The pointer
// may be null with a non-zero size (a broken caller); valid() tells.
struct ByteView {
    const uint8_t* data = nullptr;
    size_t size = 0;

    bool valid() const { return data != nullptr || size == 0; }
};
