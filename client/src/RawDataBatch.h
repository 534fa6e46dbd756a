#pragma once

#include <cstddef>
#include <cstdint>

namespace widevine {

// The library's one rule for how many packets go in one DecryptRawData call,
// which decryptRawData() follows and WidevineClient::packetsInCall() tells:
// at most kMaxPacketsPerCall (the CDM holds the daemon about 5 ms a packet),
// together within the audio buffer region, and in one request the daemon reads
// whole, each packet with its IV and subsample table.
class RawDataBatch {
public:
    // `listed`: the packets carry Encryptions, whose list the request may
    // hold; counted in full, as if none were the default.
    explicit RawDataBatch(size_t kidSize, bool listed = false)
        : kidSize_(kidSize), listed_(listed) {}

    // Takes a packet of these sizes when it still fits the call. The first
    // always goes: one too large alone then fails on its own.
    bool add(size_t dataSize, size_t ivSize, size_t subsampleCount, size_t keyIdSize = 0);
    size_t packets() const { return packets_; }

private:
    size_t kidSize_;
    bool listed_;
    size_t packets_ = 0;
    // 64 bits: size_t is 32 bits on the target.
    uint64_t dataBytes_ = 0;
    uint64_t packetFields_ = 0;  // the packets' share of the request
};

}  // namespace widevine
