#include "video/BitstreamConversion.h"

#include "protocol/ByteReader.h"

namespace {

constexpr uint32_t kLengthSize = 4;
constexpr uint8_t kNalTypeMask = 0x1f;
constexpr uint8_t kNalTypeIdrSlice = 5;

}  // namespace

bool convertAvccToAnnexB(uint8_t* buffer, uint32_t size, bool& keyframeSeen) {
    if (size < kLengthSize) {
        return false;
    }
    if (buffer[0] == 0 && buffer[1] == 0 && buffer[2] == 0 && buffer[3] == 1) {
        return true;
    }
    // Positions are 64-bit, so a length near 2^32 cannot wrap the walk back
    // into the frame; one that runs past the end simply ends it.
    uint64_t position = 0;
    do {
        uint8_t* prefix = buffer + position;
        // The loop condition leaves at least four bytes at the position.
        uint32_t length = 0;
        wire::ByteReader(prefix, kLengthSize).readU32(length);
        prefix[0] = 0;
        prefix[1] = 0;
        prefix[2] = 0;
        prefix[3] = 1;
        if (length != 0 && position + kLengthSize < size &&
            (buffer[position + kLengthSize] & kNalTypeMask) == kNalTypeIdrSlice) {
            keyframeSeen = true;
        }
        position += kLengthSize + uint64_t{length};
    } while (position + 3 < size);
    return true;
}
