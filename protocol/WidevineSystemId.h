#pragma once

#include <array>
#include <cstdint>

namespace widevine {

// The Widevine DRM system id, edef8ba9-79d6-4ace-a3c8-27dcd51d21ed, as it
// stands in 'pssh' boxes (ISO/IEC 23001-7).
inline constexpr std::array<uint8_t, 16> kWidevineSystemId = {
    0xED, 0xEF, 0x8B, 0xA9, 0x79, 0xD6, 0x4A, 0xCE, 0xA3, 0xC8, 0x27, 0xDC, 0xD5, 0x1D, 0x21, 0xED};

}  // namespace widevine
