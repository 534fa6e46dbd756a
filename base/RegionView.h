#pragma once

#include <cstddef>
#include <cstdint>

// A shared-memory region as the code that works in it sees it: where it is
// mapped and how large it is. It borrows the mapping; the regions' owner
// keeps it mapped for as long as any view is used.
struct RegionView {
    uint8_t* data = nullptr;
    size_t size = 0;

    // 64-bit arguments: offsets and sizes from the wire must not wrap on a
    // 32-bit size_t before they are compared.
    bool contains(uint64_t offset, uint64_t length) const {
        return offset <= size && length <= size - offset;
    }
};
