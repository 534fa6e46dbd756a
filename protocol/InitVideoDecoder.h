#pragma once

#include "protocol/Fields.h"
#include "protocol/Message.h"

namespace wire {

// InitVideoDecoder: configures the video decoder for a decrypter's stream.
// Answered only to a client that said Hello. From revision 2 an empty
// default kid configures a decoder of no decrypter's, whose frames name
// their key ids or are clear: also how a player learns, before any license,
// whether the CDM decodes a codec at all.
//   request: codec u8 | width u16 | height u16 | extra data bytes16 | default kid bytes16
//   reply:   status u8, 1 when the CDM took the configuration
struct InitVideoDecoderRequest {
    static constexpr Command kCommand = Command::kInitVideoDecoder;
    enum class Field { kCodec, kWidth, kHeight, kExtraData, kDefaultKid };
    // The codec field's values; the daemon hands any other to the CDM as an
    // unknown codec, which it refuses.
    // H.264: extra data is SPS and PPS behind start codes, put in front of
    // key frames.
    static constexpr uint8_t kCodecH264 = 2;
    // VP9: extra data is empty or a vpcC record (protocol/VpCodecConfig.h),
    // whose profile the CDM is told (profile 0 without one); frames go to
    // the CDM as sent.
    static constexpr uint8_t kCodecVp9 = 3;

    uint8_t codec = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    Bytes extraData;
    Bytes defaultKid;

    bool encode(ByteWriter& writer) const {
        return writeFields(writer, codec, width, height, extraData, defaultKid);
    }
    std::optional<Field> decode(ByteReader& reader) {
        return readFields(reader, tagged(Field::kCodec, codec), tagged(Field::kWidth, width),
                          tagged(Field::kHeight, height), tagged(Field::kExtraData, extraData),
                          tagged(Field::kDefaultKid, defaultKid));
    }
};

using InitVideoDecoderReply = StatusReply;

}  // namespace wire
