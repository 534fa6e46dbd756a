#pragma once

#include <cstdint>

#include "cdm/ContentDecryptionModule.h"

// Decrypt and decoder inputs in one form for every interface version;
// CdmInstance.h fills them field by field. Nothing here is owned, and nothing
// is checked yet: the engine checks.

struct EncryptedSample {
    const uint8_t* data = nullptr;  // null marks end of stream for decode calls
    uint32_t dataSize = 0;
    // Versions 8 and 9 carry no scheme; they mean 'cenc' (clear when ivSize is 0).
    cdm::EncryptionScheme scheme = cdm::EncryptionScheme::kCenc;
    const uint8_t* keyId = nullptr;
    uint32_t keyIdSize = 0;
    const uint8_t* iv = nullptr;
    uint32_t ivSize = 0;
    const cdm::SubsampleEntry* subsamples = nullptr;
    uint32_t subsampleCount = 0;
    cdm::Pattern pattern{0, 0};
    int64_t timestamp = 0;
};

struct VideoConfig {
    cdm::VideoCodec codec = cdm::kUnknownVideoCodec;
    cdm::VideoCodecProfile profile = cdm::kUnknownVideoCodecProfile;
    cdm::VideoFormat format = cdm::kUnknownVideoFormat;
    cdm::Size codedSize{0, 0};
    const uint8_t* extraData = nullptr;
    uint32_t extraDataSize = 0;
    cdm::EncryptionScheme scheme = cdm::EncryptionScheme::kCenc;
};

struct AudioConfig {
    cdm::AudioCodec codec = cdm::kUnknownAudioCodec;
    int32_t channelCount = 0;
    int32_t bitsPerChannel = 0;
    int32_t samplesPerSecond = 0;
    const uint8_t* extraData = nullptr;
    uint32_t extraDataSize = 0;
    cdm::EncryptionScheme scheme = cdm::EncryptionScheme::kCenc;
};
