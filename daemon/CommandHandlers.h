/*
 * Declares the interface between the request dispatcher and the code that carries out each
 * command: ten pure virtual methods, one per command, each taking the request's id first and then
 * the fields of that command. An implementation receives parsed values and references to the
 * caller's buffers. It gets no parsing or framing work, and each method returns void, so any reply
 * is the handler's own job. CommandRouter is the implementation shown here.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "common/Bytes.h"
#include "daemon/PacketInfo.h"

// One handler per command. The dispatcher calls them with the fields it has
// read; a handler runs to completion, reply included, before the next request.
class CommandHandlers {
public:
    // Virtual so that an implementation deleted through a CommandHandlers pointer runs its own
    // destructor.
    virtual ~CommandHandlers() = default;

    virtual void initCdm(uint16_t requestId) = 0;
    virtual void initDecrypter(uint16_t requestId, const Bytes& defaultKid, const Bytes& pssh) = 0;
    virtual void license(uint16_t requestId, const Bytes& defaultKid, const Bytes& license) = 0;
    virtual void checkKeys(uint16_t requestId, const std::vector<Bytes>& keyIds) = 0;
    virtual void initVideoDecoder(uint16_t requestId,
                                  const Bytes& defaultKid,
                                  uint8_t codec,
                                  uint16_t width,
                                  uint16_t height,
                                  const Bytes& extraData) = 0;
    // The encoded frame arrives as a raw pointer plus frameSize, not as Bytes, so it refers to the
    // caller's buffer and is not a copy. The subsample layout comes as subsampleCount together
    // with the clearBytes and cryptoBytes vectors.
    virtual void decodeVideo(uint16_t requestId,
                             uint8_t* videoInput,
                             uint32_t frameSize,
                             int64_t pts,
                             const Bytes& iv,
                             uint16_t subsampleCount,
                             const std::vector<uint32_t>& clearBytes,
                             const std::vector<uint32_t>& cryptoBytes) = 0;
    virtual void drainVideo(uint16_t requestId) = 0;
    // Same shape as decodeVideo, but it also carries the key id and works on an audio buffer given
    // as a pointer plus size.
    virtual void decryptSample(uint16_t requestId,
                               const Bytes& defaultKid,
                               uint8_t* audioBuffer,
                               uint32_t size,
                               int64_t pts,
                               const Bytes& iv,
                               uint16_t subsampleCount,
                               const std::vector<uint32_t>& clearBytes,
                               const std::vector<uint32_t>& cryptoBytes) = 0;
    virtual void resetVideoDecoder(uint16_t requestId) = 0;
    // Takes the packet descriptions and the audio buffer pointer, with no separate size argument.
    virtual void decryptRawData(uint16_t requestId,
                                const Bytes& defaultKid,
                                const std::vector<PacketInfo>& packets,
                                uint8_t* audioBuffer) = 0;
};
