/*
 * Reads and writes the payload of a VP codec configuration record. readVpCodecConfig reads the
 * fields in wire order through a ByteReader and refuses the whole record if any step fails. It
 * then unpacks the shared bit-depth, subsampling and range byte. vpCodecConfigRecord packs that
 * byte and lays out a fixed 12-byte record that readVpCodecConfig accepts back.
 */
#include "protocol/VpCodecConfig.h"

#include "protocol/ByteReader.h"

namespace widevine {

namespace {

constexpr uint8_t kVersion = 1;
constexpr uint8_t kHighestVp9Profile = 3;

}  // namespace

std::optional<VpCodecConfig> readVpCodecConfig(const uint8_t* record, size_t size) {
    if (record == nullptr) {
        return std::nullopt;
    }
    wire::ByteReader reader(record, size);
    uint32_t versionAndFlags = 0;
    uint8_t packed = 0;
    uint16_t initializationSize = 0;
    VpCodecConfig config;
    // The short-circuit chain stops at the first failed read. The first word must be exactly
    // 0x01000000, meaning version 1 with all flags zero. Requiring remaining() to equal the
    // declared size refuses both trailing bytes and short initialization data.
    if (!reader.readU32(versionAndFlags) || versionAndFlags != uint32_t{kVersion} << 24 ||
        !reader.readU8(config.profile) || !reader.readU8(config.level) || !reader.readU8(packed) ||
        !reader.readU8(config.colourPrimaries) || !reader.readU8(config.transferCharacteristics) ||
        !reader.readU8(config.matrixCoefficients) || !reader.readU16(initializationSize) ||
        reader.remaining() != initializationSize || config.profile > kHighestVp9Profile) {
        return std::nullopt;
    }
    // For example, a packed byte of 0x82 gives bitDepth 8, chromaSubsampling 1 and fullRange
    // false.
    config.bitDepth = static_cast<uint8_t>(packed >> 4);
    config.chromaSubsampling = static_cast<uint8_t>((packed >> 1) & 7);
    config.fullRange = (packed & 1) != 0;
    return config;
}

std::vector<uint8_t> vpCodecConfigRecord(const VpCodecConfig& config) {
    // The masks keep each field inside its bits. For example, bitDepth 10, subsampling 1 and full
    // range give 0xA0 | 0x02 | 0x01 = 0xA3.
    const auto packed =
        static_cast<uint8_t>((config.bitDepth & 0xf) << 4 | (config.chromaSubsampling & 7) << 1 |
                             (config.fullRange ? 1 : 0));
    // Three zero flag bytes follow the version, and the last two zeros are an initialization size
    // of 0.
    return {kVersion,
            0,
            0,
            0,
            config.profile,
            config.level,
            packed,
            config.colourPrimaries,
            config.transferCharacteristics,
            config.matrixCoefficients,
            0,
            0};
}

}  // namespace widevine
