#include "client/src/RawDataBatch.h"

#include "WidevineClient.h"
#include "protocol/DecryptRawData.h"
#include "protocol/Protocol.h"

namespace widevine {

bool RawDataBatch::add(size_t dataSize, size_t ivSize, size_t subsampleCount) {
    const uint64_t dataBytes = dataBytes_ + dataSize;
    const uint64_t packetFields =
        packetFields_ + wire::PacketInfo::encodedSize(ivSize, subsampleCount);
    if (packets_ != 0 &&
        (packets_ == WidevineClient::kMaxPacketsPerCall || dataBytes > wire::kAudioBufferSize ||
         wire::DecryptRawDataRequest::messageSize(kidSize_, packetFields) >
             wire::kMaxRequestSize)) {
        return false;
    }
    ++packets_;
    dataBytes_ = dataBytes;
    packetFields_ = packetFields;
    return true;
}

}  // namespace widevine
