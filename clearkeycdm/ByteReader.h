#pragma once

#include <cstddef>
#include <cstdint>

#include "clearkeycdm/ByteView.h"

// A cursor over a byte range: every read checks what is left first, and a
// failed read consumes nothing. The one place in the CDM that does pointer
// arithmetic on untrusted input.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}
    explicit ByteReader(ByteView view) : ByteReader(view.data, view.size) {}

    size_t remaining() const { return size_ - offset_; }
    bool empty() const { return remaining() == 0; }

    bool readU8(uint8_t& value) {
        if (remaining() < 1)
            return false;
        value = data_[offset_++];
        return true;
    }

    bool readU16(uint16_t& value) {
        uint64_t wide = 0;
        if (!readBigEndian(2, wide))
            return false;
        value = static_cast<uint16_t>(wide);
        return true;
    }

    bool readU32(uint32_t& value) {
        uint64_t wide = 0;
        if (!readBigEndian(4, wide))
            return false;
        value = static_cast<uint32_t>(wide);
        return true;
    }

    bool readU64(uint64_t& value) { return readBigEndian(8, value); }

    // Points `view` at the next `count` bytes and moves past them.
    bool readBytes(uint64_t count, ByteView& view) {
        if (count > remaining())
            return false;
        view = ByteView{data_ + offset_, static_cast<size_t>(count)};
        offset_ += static_cast<size_t>(count);
        return true;
    }

    bool skip(uint64_t count) {
        ByteView ignored;
        return readBytes(count, ignored);
    }

    // A reader over the next `count` bytes; this one moves past them.
    bool readReader(uint64_t count, ByteReader& reader) {
        ByteView view;
        if (!readBytes(count, view))
            return false;
        reader = ByteReader(view);
        return true;
    }

private:
    bool readBigEndian(size_t width, uint64_t& value) {
        if (remaining() < width)
            return false;
        uint64_t result = 0;
        for (size_t i = 0; i < width; ++i)
            result = (result << 8) | data_[offset_ + i];
        offset_ += width;
        value = result;
        return true;
    }

    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};
