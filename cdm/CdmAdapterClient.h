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

// One session event with everything the CDM said about it. OnCDMMessage
// carries the fields every client needs; the rest are for those that want them.
struct CdmEvent {
    // The fields OnCDMMessage carries; the others start empty.
    static CdmEvent of(const char* sessionId,
                       uint32_t sessionIdSize,
                       CDMMessageType type,
                       const uint8_t* data = nullptr,
                       uint32_t dataSize = 0,
                       uint32_t status = 0) {
        CdmEvent event;
        event.sessionId = sessionId;
        event.sessionIdSize = sessionIdSize;
        event.type = type;
        event.data = data;
        event.dataSize = dataSize;
        event.status = status;
        return event;
    }

    const char* sessionId = nullptr;  // not NUL-terminated
    uint32_t sessionIdSize = 0;
    CDMMessageType type = kError;
    const uint8_t* data = nullptr;
    uint32_t dataSize = 0;
    uint32_t status = 0;
    // kSessionMessage: a request, renewal, release or individualization.
    cdm::MessageType messageType = cdm::kLicenseRequest;
    // kSessionKeysChange: the key's system code.
    uint32_t systemCode = 0;
    // kSessionExpired: the new expiry, seconds since the epoch; 0 or NaN for none.
    cdm::Time expiry = 0;
};

// The receiving side of the CDM adapter: session events, log lines and the
// CDM's requests for output memory.
class CdmAdapterClient {
public:
    // The pointers are valid only during the call. By default the event goes
    // on to OnCDMMessage.
    virtual void OnCDMEvent(const CdmEvent& event) {
        OnCDMMessage(event.sessionId, event.sessionIdSize, event.type, event.data, event.dataSize,
                     event.status);
    }
    // The session id is not NUL-terminated; the pointers are valid only during the call.
    virtual void OnCDMMessage(const char* sessionId,
                              uint32_t sessionIdSize,
                              CDMMessageType type,
                              const uint8_t* data,
                              uint32_t dataSize,
                              uint32_t status) = 0;
    // The CDM did what a call with this promise id asked for.
    virtual void OnPromiseResolved(uint32_t /*promiseId*/) {}
    // The CDM refused what a call with this promise id asked for.
    virtual void OnPromiseRejected(uint32_t /*promiseId*/) {}
    virtual void CDMLog(const char* text) = 0;
    virtual cdm::Buffer* AllocateBuffer(uint32_t capacity) = 0;

protected:
    virtual ~CdmAdapterClient() = default;
};

}  // namespace media
