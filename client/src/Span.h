#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace widevine {

// Memory the caller keeps, borrowed for one call (C++17 has no std::span).
// The connection takes its inputs so, whether they come from vectors or from
// a C caller's pointers: a sample's bytes are copied once, into the region,
// and once back when decrypted in place.
template <typename T>
struct Span {
    T* data = nullptr;
    size_t size = 0;

    T* begin() const { return data; }
    T* end() const { return data + size; }
    T& operator[](size_t i) const { return data[i]; }
};

using ByteView = Span<const uint8_t>;

template <typename T>
Span<const T> view(const std::vector<T>& values) {
    return {values.data(), values.size()};
}

inline std::vector<uint8_t> owned(ByteView bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace widevine
