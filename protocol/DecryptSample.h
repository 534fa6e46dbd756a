#pragma once

#include <optional>

#include "protocol/CdmStatus.h"
#include "protocol/Message.h"
#include "protocol/SampleEncryption.h"
#include "protocol/SampleFields.h"
#include "protocol/SampleResult.h"

namespace wire {

// DecryptSample: decrypts one sample in place at the start of the audio buffer region.
//   request: default kid bytes16 | the sample's fields (size, pts, iv, subsamples)
//            | from revision 2, when the sample needs one: its SampleEncryptions
//   reply:   status u8 | on 1: size u32 | pts u64
//                       | on 0, for a client that said Hello: why, CdmStatus u8
struct DecryptSampleRequest {
    static constexpr Command kCommand = Command::kDecryptSample;
    enum class Field { kDefaultKid, kSize, kPts, kIv, kSubsampleCount };

    Bytes defaultKid;
    SampleFields sample;
    SampleEncryptions encryptions;

    bool encode(ByteWriter& writer) const {
        return writer.bytes16(defaultKid) && sample.encode(writer) && encryptions.encode(writer);
    }
    std::optional<Field> decode(ByteReader& reader) {
        if (!reader.readBytes16(defaultKid)) {
            return Field::kDefaultKid;
        }
        if (const auto missing = sample.decode(reader)) {
            return requestField<Field>(*missing);
        }
        encryptions.decode(reader);
        return std::nullopt;
    }
};

struct DecryptSampleReply {
    std::optional<SampleResult> result;
    std::optional<CdmStatus> why;  // only without a result

    bool encode(ByteWriter& writer) const {
        SampleResult::encode(writer, result);
        if (!result) {
            writeCdmStatus(writer, why);
        }
        return true;
    }
    bool decode(ByteReader& reader) {
        return SampleResult::decode(reader, result) && (result || readCdmStatus(reader, why));
    }
};

}  // namespace wire
