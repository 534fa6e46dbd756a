#pragma once

#include "wire/Message.h"

namespace wire {

// InitVideoDecoder: configures the video decoder for a decrypter's stream. Never answered.
//   request: codec u8 | width u16 | height u16 | extra data bytes16 | default kid bytes16
struct InitVideoDecoderRequest {
    static constexpr Command kCommand = Command::kInitVideoDecoder;
    enum class Field { kCodec, kWidth, kHeight, kExtraData, kDefaultKid };

    uint8_t codec = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    Bytes extraData;
    Bytes defaultKid;

    bool encode(ByteWriter& writer) const {
        writer.u8(codec);
        writer.u16(width);
        writer.u16(height);
        return writer.bytes16(extraData) && writer.bytes16(defaultKid);
    }
    std::optional<Field> decode(ByteReader& reader) {
        if (!reader.readU8(codec)) {
            return Field::kCodec;
        }
        if (!reader.readU16(width)) {
            return Field::kWidth;
        }
        if (!reader.readU16(height)) {
            return Field::kHeight;
        }
        if (!reader.readBytes16(extraData)) {
            return Field::kExtraData;
        }
        if (!reader.readBytes16(defaultKid)) {
            return Field::kDefaultKid;
        }
        return std::nullopt;
    }
};

}  // namespace wire
