#include "protocol/AvcDecoderConfig.h"

#include <iterator>

#include "protocol/ByteReader.h"

namespace widevine {

std::optional<std::vector<uint8_t>> annexBParameterSets(const uint8_t* record, size_t size) {
    // version, profile, compatibility, level, length size: then the SPS
    // count in the low 5 bits, the SPSs, the PPS count and the PPSs, each
    // set behind a 16-bit length. Anything after the PPSs is not needed.
    static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
    if (record == nullptr) {
        return std::nullopt;
    }
    wire::ByteReader reader(record, size);
    uint8_t version = 0;
    if (!reader.readU8(version) || version != 1 || !reader.skip(4)) {
        return std::nullopt;
    }
    std::vector<uint8_t> annexB;
    for (uint8_t countMask : {uint8_t{0x1f}, uint8_t{0xff}}) {
        uint8_t count = 0;
        if (!reader.readU8(count)) {
            return std::nullopt;
        }
        for (unsigned i = 0; i < (count & countMask); ++i) {
            const uint8_t* set = nullptr;
            size_t length = 0;
            if (!reader.readBytes16(set, length) || length == 0) {
                return std::nullopt;
            }
            annexB.insert(annexB.end(), std::begin(kStartCode), std::end(kStartCode));
            annexB.insert(annexB.end(), set, set + length);
        }
    }
    return annexB;
}

}  // namespace widevine
