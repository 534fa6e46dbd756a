/*
 * Builds and parses DecryptRawData messages. A request is written as the default kid, a u8 packet
 * count, each packet's fields, then the encryptions. A reply is read by taking one SampleResult at
 * a time until the count is reached or an empty result stops the list.
 */
#include "protocol/DecryptRawData.h"

#include <limits>

namespace wire {

bool DecryptRawDataRequest::encode(ByteWriter& writer) const {
    // Both checks run before any byte is appended: more than 255 packets cannot fit the u8 count,
    // and a kid too long for bytes16 appends nothing.
    if (packets.size() > std::numeric_limits<uint8_t>::max() || !writer.bytes16(defaultKid)) {
        return false;
    }
    writer.u8(static_cast<uint8_t>(packets.size()));
    for (const PacketInfo& packet : packets) {
        if (!packet.encode(writer)) {
            return false;
        }
    }
    return encryptions.encode(writer);
}

uint64_t DecryptRawDataRequest::messageSize(size_t kidSize, uint64_t packetsSize) {
    // The packet count is a u8.
    return kRequestHeaderSize + ByteWriter::bytes16Size(kidSize) + sizeof(uint8_t) + packetsSize;
}

std::optional<DecryptRawDataRequest::Field> DecryptRawDataRequest::decode(ByteReader& reader) {
    uint8_t packetCount;
    if (!reader.readBytes16(defaultKid)) {
        return Field::kDefaultKid;
    }
    if (!reader.readU8(packetCount)) {
        return Field::kPacketCount;
    }
    // The packets are sized from the count and decoded in place. A packet's missing field is
    // reported as the request's own Field through requestField.
    packets.resize(packetCount);
    for (PacketInfo& packet : packets) {
        if (const auto missing = packet.decode(reader)) {
            return requestField<Field>(*missing);
        }
    }
    encryptions.decode(reader);
    return std::nullopt;
}

bool DecryptRawDataReply::decode(ByteReader& reader) {
    if (!reader.readU8(packetCount)) {
        return false;
    }
    while (results.size() < packetCount) {
        std::optional<SampleResult> result;
        if (!SampleResult::decode(reader, result)) {
            return false;
        }
        results.push_back(result);
        // An empty result ends the list early. The next byte, when one is present, is the
        // CdmStatus telling why.
        if (!result) {
            return readCdmStatus(reader, why);
        }
    }
    return true;
}

}  // namespace wire
