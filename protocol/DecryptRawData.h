#pragma once

#include <optional>
#include <vector>

#include "protocol/CdmStatus.h"
#include "protocol/Message.h"
#include "protocol/SampleEncryption.h"
#include "protocol/SampleFields.h"
#include "protocol/SampleResult.h"

namespace wire {

// One packet of DecryptRawData; packets lie back to back from the start of
// the audio buffer region.
using PacketInfo = SampleFields;

// DecryptRawData: decrypts a batch of packets in place in the audio buffer region.
//   request: default kid bytes16 | count u8 | count × packet (size, pts, iv, subsamples)
//            | from revision 2, when a packet needs one: SampleEncryptions, one per packet
//   reply:   count u8 | per packet a SampleResult, ending after the first status 0
//            | after that 0, for a client that said Hello: why, CdmStatus u8
struct DecryptRawDataRequest {
    static constexpr Command kCommand = Command::kDecryptRawData;
    enum class Field { kDefaultKid, kPacketCount, kSize, kPts, kIv, kSubsampleCount };

    Bytes defaultKid;
    std::vector<PacketInfo> packets;  // at most 255: the count is a u8
    SampleEncryptions encryptions;

    bool encode(ByteWriter& writer) const;
    // What encodeRequest() makes of a request with a key id of kidSize bytes
    // and packets whose PacketInfo::encodedSize() add up to packetsSize.
    static uint64_t messageSize(size_t kidSize, uint64_t packetsSize);
    // A packet with a missing field fails the whole request.
    std::optional<Field> decode(ByteReader& reader);
};

struct DecryptRawDataReply {
    uint8_t packetCount = 0;
    // One per packet tried; nothing for the one that failed, which is the last.
    std::vector<std::optional<SampleResult>> results;
    // Why the last packet failed.
    std::optional<CdmStatus> why;

    bool encode(ByteWriter& writer) const {
        writer.u8(packetCount);
        for (const std::optional<SampleResult>& result : results) {
            SampleResult::encode(writer, result);
        }
        if (!results.empty() && !results.back()) {
            writeCdmStatus(writer, why);
        }
        return true;
    }
    bool decode(ByteReader& reader);
};

}  // namespace wire
