#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace wire {

// Appends big-endian fields to a message under construction.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

    void u8(uint8_t value) { out_.push_back(value); }
    void u16(uint16_t value) { appendBigEndian(value); }
    void u32(uint32_t value) { appendBigEndian(value); }
    void u64(uint64_t value) { appendBigEndian(value); }

    // A u16 length, then the bytes. A longer string cannot be encoded:
    // nothing is appended and the result is false.
    bool bytes16(const uint8_t* data, size_t size) {
        if (size > std::numeric_limits<uint16_t>::max()) {
            return false;
        }
        u16(static_cast<uint16_t>(size));
        out_.insert(out_.end(), data, data + size);
        return true;
    }
    bool bytes16(const std::vector<uint8_t>& bytes) { return bytes16(bytes.data(), bytes.size()); }
    // What bytes16() appends for `size` bytes: the u16 length, then the bytes.
    static uint64_t bytes16Size(size_t size) { return sizeof(uint16_t) + uint64_t{size}; }

private:
    template <typename T>
    void appendBigEndian(T value) {
        for (size_t i = sizeof(T); i > 0; --i) {
            out_.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * (i - 1))));
        }
    }

    std::vector<uint8_t>& out_;
};

}  // namespace wire
