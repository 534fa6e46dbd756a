#pragma once

#include <cstdint>

#include "cdm/ContentDecryptionModule.h"

namespace media {

// The kind of a CDM event handed to the adapter's client.
enum CDMMessageType : uint32_t {
    kError = 0,  // never sent by the adapter
    kSessionMessage = 1,
    kSessionExpired = 2,
    kSessionKeysChange = 3,  // one per key: data is the key id, status its cdm::KeyStatus
    kSessionClosed = 4,
    kLegacySessionError = 5,
};

// The receiving side of the CDM adapter: session events, log lines and the
// CDM's requests for output memory.
class CdmAdapterClient {
public:
    // The session id is not NUL-terminated; the pointers are valid only during the call.
    virtual void OnCDMMessage(const char* sessionId,
                              uint32_t sessionIdSize,
                              CDMMessageType type,
                              const uint8_t* data,
                              uint32_t dataSize,
                              uint32_t status) = 0;
    virtual void CDMLog(const char* text) = 0;
    virtual cdm::Buffer* AllocateBuffer(uint32_t capacity) = 0;

protected:
    virtual ~CdmAdapterClient() = default;
};

}  // namespace media
