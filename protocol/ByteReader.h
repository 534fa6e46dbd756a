#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wire {

// A cursor over one message. Every integer on the wire is big-endian. A field
// is read only when it is wholly present; a read that fails leaves the
// position and the out-parameter untouched.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t position() const { return position_; }
    size_t remaining() const { return size_ - position_; }

    bool readU8(uint8_t& value) { return readBigEndian(value); }
    bool readU16(uint16_t& value) { return readBigEndian(value); }
    bool readU32(uint32_t& value) { return readBigEndian(value); }
    bool readU64(uint64_t& value) { return readBigEndian(value); }

    // A u16 length N, then N bytes, left where they are in the message.
    bool readBytes16(const uint8_t*& bytes, size_t& length) {
        if (remaining() < 2) {
            return false;
        }
        const size_t n = (size_t{data_[position_]} << 8) | data_[position_ + 1];
        if (remaining() - 2 < n) {
            return false;
        }
        bytes = data_ + position_ + 2;
        length = n;
        position_ += 2 + n;
        return true;
    }

    // A u16 length N, then N bytes, copied out.
    bool readBytes16(std::vector<uint8_t>& value) {
        const uint8_t* bytes;
        size_t length;
        if (!readBytes16(bytes, length)) {
            return false;
        }
        value.assign(bytes, bytes + length);
        return true;
    }

    // N bytes, left where they are in the message. Counts are 64-bit so that
    // a 64-bit length from the input is never cut down to size_t first.
    bool readBytes(uint64_t count, const uint8_t*& bytes) {
        if (count > remaining()) {
            return false;
        }
        bytes = data_ + position_;
        position_ += static_cast<size_t>(count);
        return true;
    }

    bool skip(uint64_t count) {
        const uint8_t* ignored;
        return readBytes(count, ignored);
    }

    // A reader over the next N bytes, which this one moves past: for a
    // length-prefixed structure whose parse must stay inside its length.
    bool readReader(uint64_t count, ByteReader& reader) {
        const uint8_t* bytes;
        if (!readBytes(count, bytes)) {
            return false;
        }
        reader = ByteReader(bytes, static_cast<size_t>(count));
        return true;
    }

private:
    template <typename T>
    bool readBigEndian(T& value) {
        if (remaining() < sizeof(T)) {
            return false;
        }
        T result = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            result = static_cast<T>((static_cast<uint64_t>(result) << 8) | data_[position_ + i]);
        }
        position_ += sizeof(T);
        value = result;
        return true;
    }

    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

}  // namespace wire
