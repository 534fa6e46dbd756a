/*
 * Grows a batch one packet at a time, keeping running totals of data bytes and of the packets'
 * encoded request fields so that each add() can tell whether the call would still fit.
 */
#include "client/src/RawDataBatch.h"

#include "WidevineClient.h"
#include "protocol/DecryptRawData.h"
#include "protocol/Protocol.h"
#include "protocol/SampleEncryption.h"

namespace widevine {

bool RawDataBatch::add(size_t dataSize, size_t ivSize, size_t subsampleCount, size_t keyIdSize) {
    const uint64_t dataBytes = dataBytes_ + dataSize;
    uint64_t packetFields = packetFields_ + wire::PacketInfo::encodedSize(ivSize, subsampleCount);
    if (listed_) {
        wire::SampleEncryptions entry;
        entry.samples.push_back({wire::SampleEncryption::Scheme::kClear, 0, 0, Bytes(keyIdSize)});
        // Less the list's count byte, which goes once.
        packetFields += entry.encodedSize() - 1;
    }
    const uint64_t listCount = listed_ ? 1 : 0;
    // The packets_ != 0 test lets the first packet in regardless; a refusal changes no total, so
    // the caller can start its next batch with that packet.
    if (packets_ != 0 &&
        (packets_ == WidevineClient::kMaxPacketsPerCall || dataBytes > wire::kAudioBufferSize ||
         wire::DecryptRawDataRequest::messageSize(kidSize_, packetFields) + listCount >
             wire::kMaxRequestSize)) {
        return false;
    }
    ++packets_;
    dataBytes_ = dataBytes;
    packetFields_ = packetFields;
    return true;
}

}  // namespace widevine
