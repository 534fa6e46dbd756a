/*
 * Implements every CommandHandlers method by passing all of its arguments unchanged to a free
 * handleX function from the cdm, decrypt or video headers, with the daemon reference added first.
 * The router keeps no state of its own and makes no checks, so the order of commands and
 * everything they change live in the daemon and in those functions. To add a command, declare it
 * in CommandHandlers, override it in CommandRouter.h and forward it here.
 */
#include "daemon/CommandRouter.h"

#include "cdm/InitCdmCommand.h"
#include "decrypt/DecrypterCommands.h"
#include "decrypt/SampleCommands.h"
#include "video/VideoCommands.h"

// Each forwarder has the same form: the daemon first, then the request id, then the command's
// fields in their declared order.
void CommandRouter::initCdm(uint16_t requestId) {
    handleInitCdm(daemon_, requestId);
}

void CommandRouter::initDecrypter(uint16_t requestId, const Bytes& defaultKid, const Bytes& pssh) {
    handleInitDecrypter(daemon_, requestId, defaultKid, pssh);
}

void CommandRouter::license(uint16_t requestId, const Bytes& defaultKid, const Bytes& license) {
    handleLicense(daemon_, requestId, defaultKid, license);
}

void CommandRouter::checkKeys(uint16_t requestId, const std::vector<Bytes>& keyIds) {
    handleCheckKeys(daemon_, requestId, keyIds);
}

void CommandRouter::initVideoDecoder(uint16_t requestId,
                                     const Bytes& defaultKid,
                                     uint8_t codec,
                                     uint16_t width,
                                     uint16_t height,
                                     const Bytes& extraData) {
    handleInitVideoDecoder(daemon_, requestId, defaultKid, codec, width, height, extraData);
}

// The frame pointer and the subsample vectors go through unchanged, so the handler works directly
// on the caller's buffer.
void CommandRouter::decodeVideo(uint16_t requestId,
                                uint8_t* videoInput,
                                uint32_t frameSize,
                                int64_t pts,
                                const Bytes& iv,
                                uint16_t subsampleCount,
                                const std::vector<uint32_t>& clearBytes,
                                const std::vector<uint32_t>& cryptoBytes) {
    handleDecodeVideo(daemon_, requestId, videoInput, frameSize, pts, iv, subsampleCount,
                      clearBytes, cryptoBytes);
}

void CommandRouter::drainVideo(uint16_t requestId) {
    handleDrainVideo(daemon_, requestId);
}

// Same forwarding as decodeVideo, plus defaultKid ahead of the buffer pointer.
void CommandRouter::decryptSample(uint16_t requestId,
                                  const Bytes& defaultKid,
                                  uint8_t* audioBuffer,
                                  uint32_t size,
                                  int64_t pts,
                                  const Bytes& iv,
                                  uint16_t subsampleCount,
                                  const std::vector<uint32_t>& clearBytes,
                                  const std::vector<uint32_t>& cryptoBytes) {
    handleDecryptSample(daemon_, requestId, defaultKid, audioBuffer, size, pts, iv, subsampleCount,
                        clearBytes, cryptoBytes);
}

void CommandRouter::resetVideoDecoder(uint16_t requestId) {
    handleResetVideoDecoder(daemon_, requestId);
}

// The packet list and the audio buffer pointer are passed on without any size check here.
void CommandRouter::decryptRawData(uint16_t requestId,
                                   const Bytes& defaultKid,
                                   const std::vector<PacketInfo>& packets,
                                   uint8_t* audioBuffer) {
    handleDecryptRawData(daemon_, requestId, defaultKid, packets, audioBuffer);
}
