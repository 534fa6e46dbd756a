#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace widevine {

// The VP codec configuration record: the payload of an MP4 'vpcC' box (the
// box without its 8-byte header), the extra data VP9 travels with.
//
//   version u8 (1) | flags u24 (0) | profile u8 | level u8
//   | bit depth (4 bits) | chroma subsampling (3 bits) | full range (1 bit)
//   | colour primaries u8 | transfer characteristics u8 | matrix coefficients u8
//   | codec initialization data size u16 (0 for VP9) | that data
struct VpCodecConfig {
    uint8_t profile = 0;
    uint8_t level = 0;
    uint8_t bitDepth = 8;
    // 0 4:2:0 sited vertically, 1 4:2:0 colocated with luma, 2 4:2:2, 3 4:4:4.
    uint8_t chromaSubsampling = 1;
    bool fullRange = false;
    // Numbered as FFmpeg's AVColorPrimaries, AVColorTransferCharacteristic
    // and AVColorSpace are; 2 says nothing.
    uint8_t colourPrimaries = 2;
    uint8_t transferCharacteristics = 2;
    uint8_t matrixCoefficients = 2;
};

// The record's fields; nullopt unless it is a whole version 1 record of a
// VP9 profile (0 to 3) whose initialization data fills the rest exactly.
std::optional<VpCodecConfig> readVpCodecConfig(const uint8_t* record, size_t size);

// The 12-byte record of `config`, without initialization data.
std::vector<uint8_t> vpCodecConfigRecord(const VpCodecConfig& config);

}  // namespace widevine
