#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "protocol/Bytes.h"
#include "protocol/Protocol.h"

// The layout of a fuzz_dispatcher input, shared by the target and the seed
// generator:
//
//   flags u8 | fill size u16 | fill bytes | packet* ...
//   packet:  selector u8 | body size u16 | body (cut short at the end)
//
// The flags pick the set-up requests sent before the packets and how the
// fake CDM answers. The fill goes at the start of the video input and audio
// regions, where the samples lie. A selector below kRawSelector names a
// command code (selector % kCommandCount + 1) and the harness writes the
// header; from kRawSelector on, the body is sent as the whole packet, header
// included or not.
namespace dispatcher_input {

enum Flags : uint8_t {
    kHello = 0x01,
    kNoDecrypter = 0x02,
    kNoLicense = 0x04,
    kNoDecoder = 0x08,
    // The license reports no keys: every key stays unknown.
    kNoKeys = 0x10,
};
// The top three bits pick the fake CDM's decrypt and decode status.
constexpr unsigned kStatusShift = 5;

// Codes run from 1 to the last command.
constexpr uint8_t kCommandCount = static_cast<uint8_t>(wire::Command::kKeyStatus);
constexpr uint8_t kRawSelector = 0xF0;

// The key id the set-up opens a decrypter for and licenses.
inline const Bytes kKnownKid = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};

// Reads an input; reads past its end come out short or zero.
class Cursor {
public:
    Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t remaining() const { return size_ - at_; }
    uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() {
        const uint16_t high = u8();
        return static_cast<uint16_t>(high << 8 | u8());
    }
    // Up to `size` bytes, fewer at the end of the input.
    const uint8_t* take(size_t& size) {
        size = std::min(size, remaining());
        const uint8_t* bytes = data_ + at_;
        at_ += size;
        return bytes;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

inline void appendU16(Bytes& to, size_t value) {
    to.push_back(static_cast<uint8_t>(value >> 8));
    to.push_back(static_cast<uint8_t>(value));
}

// A command's packet in this layout; `message` is a whole encoded request.
inline void appendRequest(Bytes& input, const Bytes& message) {
    // The header (id u16, code u8) is the harness's to write.
    input.push_back(static_cast<uint8_t>(message[2] - 1));
    appendU16(input, message.size() - 3);
    input.insert(input.end(), message.begin() + 3, message.end());
}

}  // namespace dispatcher_input
