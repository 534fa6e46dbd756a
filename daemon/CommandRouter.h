/*
 * Declares the CommandHandlers implementation that sends each command on to the handler of its
 * subsystem. It holds only a reference to the daemon, which every handler receives. The router
 * therefore has no lifetime of its own to manage, but the daemon must outlive it.
 */
#pragma once

#include "daemon/CommandHandlers.h"

// A forward declaration is enough because only a reference is stored, so this header does not need
// the daemon's full definition.
class WidevineDaemon;

// Hands each parsed command to the handler of the subsystem it belongs to.
class CommandRouter : public CommandHandlers {
public:
    // Explicit, so a daemon reference is never turned into a router without a visible
    // construction. Only the reference is stored.
    explicit CommandRouter(WidevineDaemon& daemon) : daemon_(daemon) {}

    void initCdm(uint16_t requestId) override;
    void initDecrypter(uint16_t requestId, const Bytes& defaultKid, const Bytes& pssh) override;
    void license(uint16_t requestId, const Bytes& defaultKid, const Bytes& license) override;
    void checkKeys(uint16_t requestId, const std::vector<Bytes>& keyIds) override;
    void initVideoDecoder(uint16_t requestId,
                          const Bytes& defaultKid,
                          uint8_t codec,
                          uint16_t width,
                          uint16_t height,
                          const Bytes& extraData) override;
    void decodeVideo(uint16_t requestId,
                     uint8_t* videoInput,
                     uint32_t frameSize,
                     int64_t pts,
                     const Bytes& iv,
                     uint16_t subsampleCount,
                     const std::vector<uint32_t>& clearBytes,
                     const std::vector<uint32_t>& cryptoBytes) override;
    void drainVideo(uint16_t requestId) override;
    void decryptSample(uint16_t requestId,
                       const Bytes& defaultKid,
                       uint8_t* audioBuffer,
                       uint32_t size,
                       int64_t pts,
                       const Bytes& iv,
                       uint16_t subsampleCount,
                       const std::vector<uint32_t>& clearBytes,
                       const std::vector<uint32_t>& cryptoBytes) override;
    void resetVideoDecoder(uint16_t requestId) override;
    void decryptRawData(uint16_t requestId,
                        const Bytes& defaultKid,
                        const std::vector<PacketInfo>& packets,
                        uint8_t* audioBuffer) override;

private:
    // A reference member means the compiler deletes the copy-assignment operator, and the router
    // always refers to the daemon it was built with.
    WidevineDaemon& daemon_;
};
