/*
 * Loads a CDM shared library with dlopen, creates an instance by trying the interface versions of
 * InterfaceTryOrder in turn, and then stands between a caller and that instance in both
 * directions. Calls from the caller reach the instance only while one exists, each made inside a
 * watch() scope for its CdmCall kind; without an instance, void calls do nothing and calls with a
 * status answer kDeferredInitialization. Calls from the CDM are turned into CdmEvents or promise
 * callbacks for the CdmAdapterClient under callbackMutex_, timers go to CdmTimers, and file access
 * goes to CdmFileIoImpl under basePath_. Decrypt and decode calls are serialised by decryptMutex_;
 * during Decrypt, presetBuffer_ makes the caller's own buffer the answer to the CDM's allocation
 * requests. Teardown drops timers first, deletes the instance, then runs the library's
 * DeinitializeCdmModule.
 */
#include "cdm/CdmAdapter.h"

#include <dlfcn.h>
#include <errno.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "cdm/CdmFileIoImpl.h"
#include "cdm/CdmInstanceImpl.h"
#include "cdm/InterfaceTryOrder.h"

namespace media {

namespace {

// Server certificates outside these sizes never reach the CDM.
constexpr uint32_t kMinServerCertificateSize = 128;
// Sizes from 128 up to 16384 bytes, both ends included, are passed on; 127 or 16385 are dropped
// before the instance is asked.
constexpr uint32_t kMaxServerCertificateSize = 16384;

// The key log line's buffer; key ids up to this many bytes are shown whole.
constexpr size_t kKeyLogLineSize = 132;
// The line is sized for the worst case: 11 characters of prefix, 40 key id bytes as 80 hex digits,
// " status: " and an int of up to 11 characters, " syscode: " and an unsigned of up to 10 digits,
// 131 characters plus the terminating NUL.
constexpr uint32_t kMaxLoggedKeyIdBytes = 40;

using CdmInstanceCreator = std::unique_ptr<CdmInstance> (*)(CreateCdmInstanceFunc,
                                                            const std::string& keySystem,
                                                            GetCdmHostFunc,
                                                            void* hostUserData);

// Expands the interface list into one create function per interface, in the list's order; LoadCdm
// walks this array and keeps the first instance that comes back non-null.
template <typename... Interfaces>
constexpr std::array<CdmInstanceCreator, sizeof...(Interfaces)> creatorsFor(
    cdm::InterfaceList<Interfaces...>) {
    return {&CdmInstanceImpl<Interfaces>::create...};
}
constexpr auto kTryOrder = creatorsFor(cdm::InterfaceTryOrder{});

// Before the decrypt mutex is taken: the pause holds up no other CDM call.
void pauseBeforeDecrypt(std::chrono::nanoseconds pause) {
    // A zero or negative pause skips the sleep entirely, so the default config costs nothing here.
    if (pause <= std::chrono::nanoseconds::zero()) {
        return;
    }
    // Splits the pause into whole seconds and leftover nanoseconds as timespec needs: 1.5 s gives
    // tv_sec 1 and tv_nsec 500000000.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause);
    timespec remaining{static_cast<time_t>(seconds.count()),
                       static_cast<long>((pause - seconds).count())};
    // nanosleep writes the unslept time back into remaining, so a signal only shortens one round
    // and the loop sleeps the rest; any other failure ends the pause.
    while (::nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

}  // namespace

CdmAdapter::CdmAdapter(const std::string& keySystem,
                       const std::string& cdmPath,
                       const std::string& basePath,
                       const CdmConfig& config,
                       CdmAdapterClient* client,
                       CdmTimers* timers)
    : basePath_(basePath),
      client_(client),
      keySystem_(keySystem),
      config_(config),
      timers_(timers) {
    // Everything is loaded here; isLoaded() and the forwarding calls then depend on whether an
    // instance came out of it.
    LoadCdm(cdmPath);
}

CdmAdapter::~CdmAdapter() {
    // library_ is stored only once an instance exists, so with no instance there is neither an
    // instance to end nor a module to deinitialize.
    if (instance_ == nullptr) {
        return;
    }
    // The instance ends before the module is deinitialized; the module's teardown must not run
    // under a live instance.
    destroyInstance();
    if (library_ != nullptr) {
        auto deinitialize =
            reinterpret_cast<DeinitializeCdmModuleFunc>(::dlsym(library_, "DeinitializeCdmModule"));
        if (deinitialize != nullptr) {
            const auto watched = watch(CdmCall::kDeinitializeCdmModule);
            deinitialize();
        }
    }
}

void CdmAdapter::destroyInstance() {
    // A timer must never reach an instance that has ended.
    if (timers_ != nullptr) {
        // Timers are dropped before the delete so no TimerExpired can arrive for an instance that
        // is being destroyed.
        timers_->drop(this);
    }
    // The CDM may call back while it ends (a storage id, output protection);
    // those calls still reach it, so the pointer stays set until it is gone.
    {
        const auto watched = watch(CdmCall::kDestroy);
        delete instance_.get();
    }
    // release() after the explicit delete keeps the unique_ptr from deleting the same object a
    // second time.
    instance_.release();
}

void CdmAdapter::LoadCdm(const std::string& cdmPath) {
    // Loading again first ends the current instance, so its timers and callbacks cannot reach it
    // once a new one takes its place.
    if (instance_ != nullptr) {
        destroyInstance();
        library_ = nullptr;
    }

    void* library = nullptr;
    {
        const auto watched = watch(CdmCall::kOpenLibrary);
        // RTLD_LAZY resolves the library's own function references at first call rather than at
        // load time.
        library = ::dlopen(cdmPath.c_str(), RTLD_LAZY);
    }
    if (library == nullptr) {
        // A library that fails to open leaves instance_ null; every later forwarding call then
        // does nothing or answers kDeferredInitialization.
        return;
    }
    // A library built against the published interface exports only the
    // versioned name.
    auto initialize =
        reinterpret_cast<InitializeCdmModuleFunc>(::dlsym(library, "InitializeCdmModule"));
    if (initialize == nullptr) {
        initialize =
            reinterpret_cast<InitializeCdmModuleFunc>(::dlsym(library, "InitializeCdmModule_4"));
    }
    if (initialize != nullptr) {
        const auto watched = watch(CdmCall::kInitializeCdmModule);
        initialize();
    }
    auto create = reinterpret_cast<CreateCdmInstanceFunc>(::dlsym(library, "CreateCdmInstance"));
    // Without CreateCdmInstance no instance can be made, and library_ stays null.
    if (create == nullptr) {
        return;
    }

    for (CdmInstanceCreator createInstance : kTryOrder) {
        const auto watched = watch(CdmCall::kCreateCdmInstance);
        // GetCdmHost and this travel together: the CDM later hands this pointer back to GetCdmHost
        // to ask for its host interface.
        instance_ = createInstance(create, keySystem_, GetCdmHost, this);
        if (instance_ != nullptr) {
            break;
        }
    }
    if (instance_ == nullptr) {
        return;
    }

    // The library is usable once an instance exists; Initialize's outcome is
    // not awaited (version 10 reports it through OnInitialized, which is only logged).
    library_ = library;
    const auto watched = watch(CdmCall::kInitialize);
    // The flags come from the config as given; on failure the instance stays in place and later
    // calls still reach it.
    instance_->Initialize(config_.allowDistinctiveIdentifier, config_.allowPersistentState);
}

void CdmAdapter::RemoveClient() {
    // Taken under callbackMutex_, so an event already being delivered finishes first, and none
    // reaches the old client after this returns.
    std::lock_guard<std::mutex> lock(callbackMutex_);
    client_ = nullptr;
}

// Forwarding -----------------------------------------------------------------

void CdmAdapter::CreateSessionAndGenerateRequest(uint32_t promiseId,
                                                 cdm::SessionType sessionType,
                                                 cdm::InitDataType initDataType,
                                                 const uint8_t* initData,
                                                 uint32_t initDataSize) {
    if (instance_ != nullptr) {
        const auto watched = watch(CdmCall::kCreateSessionAndGenerateRequest);
        instance_->CreateSessionAndGenerateRequest(promiseId, sessionType, initDataType, initData,
                                                   initDataSize);
    }
}

void CdmAdapter::UpdateSession(uint32_t promiseId,
                               const char* sessionId,
                               uint32_t sessionIdSize,
                               const uint8_t* response,
                               uint32_t responseSize) {
    if (instance_ != nullptr) {
        const auto watched = watch(CdmCall::kUpdateSession);
        instance_->UpdateSession(promiseId, sessionId, sessionIdSize, response, responseSize);
    }
}

void CdmAdapter::CloseSession(uint32_t promiseId, const char* sessionId, uint32_t sessionIdSize) {
    if (instance_ != nullptr) {
        const auto watched = watch(CdmCall::kCloseSession);
        instance_->CloseSession(promiseId, sessionId, sessionIdSize);
    }
}

cdm::Status CdmAdapter::Decrypt(const cdm::InputBuffer_2& encryptedBuffer,
                                cdm::DecryptedBlock* decryptedBlock) {
    if (instance_ == nullptr) {
        return cdm::kDeferredInitialization;
    }
    // The pause comes before the lock, so it holds up no other decrypt or decode call.
    pauseBeforeDecrypt(config_.decryptPause);
    std::lock_guard<std::mutex> lock(decryptMutex_);
    // The CDM's buffer requests during this call are answered with the
    // caller's buffer, so the clear bytes land where the caller wants them.
    presetBuffer_ = decryptedBlock->DecryptedBuffer();
    cdm::Status status;
    {
        const auto watched = watch(CdmCall::kDecrypt);
        status = instance_->Decrypt(encryptedBuffer, decryptedBlock);
    }
    // Cleared afterwards so later allocations go back to the client rather than to a buffer the
    // caller may already have freed.
    presetBuffer_ = nullptr;
    return status;
}

cdm::Status CdmAdapter::InitializeVideoDecoder(const cdm::VideoDecoderConfig& videoDecoderConfig) {
    if (instance_ == nullptr) {
        return cdm::kDeferredInitialization;
    }
    const auto watched = watch(CdmCall::kInitializeVideoDecoder);
    return instance_->InitializeVideoDecoder(videoDecoderConfig);
}

void CdmAdapter::DeinitializeDecoder(cdm::StreamType decoderType) {
    if (instance_ != nullptr) {
        const auto watched = watch(CdmCall::kDeinitializeDecoder);
        instance_->DeinitializeDecoder(decoderType);
    }
}

cdm::Status CdmAdapter::DecryptAndDecodeFrame(const cdm::InputBuffer_2& encryptedBuffer,
                                              cdm::VideoFrame* videoFrame) {
    // The lock comes first, so a decode waits for any Decrypt or audio decode already running,
    // even when there is no instance.
    std::lock_guard<std::mutex> lock(decryptMutex_);
    cdm::Status status = cdm::kDeferredInitialization;
    if (instance_ != nullptr) {
        const auto watched = watch(CdmCall::kDecryptAndDecodeFrame);
        status = instance_->DecryptAndDecodeFrame(encryptedBuffer, videoFrame);
    }
    presetBuffer_ = nullptr;
    return status;
}

void CdmAdapter::OnQueryOutputProtectionStatus(cdm::QueryResult result,
                                               uint32_t linkMask,
                                               uint32_t outputProtectionMask) {
    if (instance_ != nullptr) {
        const auto watched = watch(CdmCall::kOnQueryOutputProtectionStatus);
        instance_->OnQueryOutputProtectionStatus(result, linkMask, outputProtectionMask);
    }
}

void CdmAdapter::SetServerCertificate(uint32_t promiseId,
                                      const uint8_t* serverCertificateData,
                                      uint32_t serverCertificateDataSize) {
    // The size check comes before the instance check, so an out-of-range certificate is dropped
    // whether or not a CDM is loaded.
    if (serverCertificateDataSize < kMinServerCertificateSize ||
        serverCertificateDataSize > kMaxServerCertificateSize) {
        return;
    }
    if (instance_ != nullptr) {
        const auto watched = watch(CdmCall::kSetServerCertificate);
        instance_->SetServerCertificate(promiseId, serverCertificateData,
                                        serverCertificateDataSize);
    }
}

void CdmAdapter::LoadSession(uint32_t promiseId,
                             cdm::SessionType sessionType,
                             const char* sessionId,
                             uint32_t sessionIdSize) {
    if (instance_ != nullptr) {
        const auto watched = watch(CdmCall::kLoadSession);
        instance_->LoadSession(promiseId, sessionType, sessionId, sessionIdSize);
    }
}

void CdmAdapter::RemoveSession(uint32_t promiseId, const char* sessionId, uint32_t sessionIdSize) {
    if (instance_ != nullptr) {
        const auto watched = watch(CdmCall::kRemoveSession);
        instance_->RemoveSession(promiseId, sessionId, sessionIdSize);
    }
}

void CdmAdapter::TimerExpired(void* context) {
    if (instance_ != nullptr) {
        const auto watched = watch(CdmCall::kTimerExpired);
        instance_->TimerExpired(context);
    }
}

cdm::Status CdmAdapter::InitializeAudioDecoder(const cdm::AudioDecoderConfig& audioDecoderConfig) {
    if (instance_ == nullptr) {
        return cdm::kDeferredInitialization;
    }
    const auto watched = watch(CdmCall::kInitializeAudioDecoder);
    return instance_->InitializeAudioDecoder(audioDecoderConfig);
}

void CdmAdapter::ResetDecoder(cdm::StreamType decoderType) {
    if (instance_ != nullptr) {
        const auto watched = watch(CdmCall::kResetDecoder);
        instance_->ResetDecoder(decoderType);
    }
}

cdm::Status CdmAdapter::DecryptAndDecodeSamples(const cdm::InputBuffer_2& encryptedBuffer,
                                                cdm::AudioFrames* audioFrames) {
    // Shares decryptMutex_ with Decrypt and video decode, so the CDM runs at most one of them at a
    // time through this adapter.
    std::lock_guard<std::mutex> lock(decryptMutex_);
    if (instance_ == nullptr) {
        return cdm::kDeferredInitialization;
    }
    const auto watched = watch(CdmCall::kDecryptAndDecodeSamples);
    return instance_->DecryptAndDecodeSamples(encryptedBuffer, audioFrames);
}

void CdmAdapter::OnPlatformChallengeResponse(const cdm::PlatformChallengeResponse& response) {
    if (instance_ != nullptr) {
        const auto watched = watch(CdmCall::kOnPlatformChallengeResponse);
        instance_->OnPlatformChallengeResponse(response);
    }
}

// Host callbacks ----------------------------------------------------------------

void CdmAdapter::sendClientMessage(const char* sessionId,
                                   uint32_t sessionIdSize,
                                   CDMMessageType type,
                                   const uint8_t* data,
                                   uint32_t dataSize,
                                   uint32_t status) {
    // Wraps the loose arguments in a CdmEvent so every notification reaches the client through the
    // same locked path.
    sendClientEvent(CdmEvent::of(sessionId, sessionIdSize, type, data, dataSize, status));
}

void CdmAdapter::sendClientEvent(const CdmEvent& event) {
    // One event at a time: the client routes it to a decrypter that the
    // command thread may be waiting on.
    std::lock_guard<std::mutex> lock(callbackMutex_);
    // The pointer is read inside the lock that RemoveClient also takes, so it cannot be cleared
    // while the event is being handled.
    CdmAdapterClient* client = client_;
    if (client != nullptr) {
        client->OnCDMEvent(event);
    }
}

void CdmAdapter::log(const char* text) {
    // Unlike events, log lines read client_ without callbackMutex_, so OnSessionKeysChange can log
    // between two locked event deliveries.
    CdmAdapterClient* client = client_;
    if (client != nullptr) {
        client->CDMLog(text);
    }
}

cdm::Buffer* CdmAdapter::Allocate(uint32_t capacity) {
    // Non-null only inside Decrypt; the CDM then writes its clear bytes straight into the caller's
    // buffer whatever capacity it asks for.
    cdm::Buffer* preset = presetBuffer_;
    if (preset != nullptr) {
        return preset;
    }
    CdmAdapterClient* client = client_;
    // With no client left, the CDM gets a null buffer.
    return client != nullptr ? client->AllocateBuffer(capacity) : nullptr;
}

void CdmAdapter::SetTimer(int64_t delayMs, void* context) {
    if (timers_ != nullptr) {
        // With no CdmTimers given, timer requests are dropped and TimerExpired is never called.
        timers_->set(this, delayMs, context);
    }
}

std::string CdmAdapter::cdmVersion() const {
    if (library_ == nullptr) {
        return {};
    }
    // The export is looked up on every call; a missing library, a missing export or a null answer
    // all give an empty string.
    auto version = reinterpret_cast<GetCdmVersionFunc>(::dlsym(library_, "GetCdmVersion"));
    if (version == nullptr) {
        return {};
    }
    const char* text = nullptr;
    {
        const auto watched = watch(CdmCall::kGetCdmVersion);
        text = version();
    }
    return text != nullptr ? std::string(text) : std::string();
}

cdm::Time CdmAdapter::GetCurrentWallTime() {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // Integer division first cuts the time to whole milliseconds, then the result is expressed in
    // seconds: 5123456789 ns becomes 5123 ms, then 5.123.
    return static_cast<double>(ns / 1'000'000) / 1000.0;
}

void CdmAdapter::OnInitialized(bool success) {
    char line[64];
    // The longest text, "cdm::OnInitialized: false", fits the 64-byte line.
    std::snprintf(line, sizeof(line), "cdm::OnInitialized: %s", success ? "true" : "false");
    log(line);
}

void CdmAdapter::ReportMetrics(cdm::MetricName /*metricName*/, uint64_t /*value*/) {}

void CdmAdapter::OnResolveKeyStatusPromise(uint32_t /*promiseId*/, cdm::KeyStatus /*keyStatus*/) {}

void CdmAdapter::OnResolveNewSessionPromise(uint32_t /*promiseId*/,
                                            const char* /*sessionId*/,
                                            uint32_t /*sessionIdSize*/) {}

void CdmAdapter::OnResolvePromise(uint32_t promiseId) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    CdmAdapterClient* client = client_;
    if (client != nullptr) {
        // Promise answers go straight to the client, not through CdmEvent, but under the same lock
        // as events.
        client->OnPromiseResolved(promiseId);
    }
}

void CdmAdapter::OnRejectPromise(uint32_t promiseId,
                                 cdm::Error /*error*/,
                                 uint32_t /*systemCode*/,
                                 const char* /*errorMessage*/,
                                 uint32_t /*errorMessageSize*/) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    CdmAdapterClient* client = client_;
    if (client != nullptr) {
        client->OnPromiseRejected(promiseId);
    }
}

void CdmAdapter::OnSessionMessage(const char* sessionId,
                                  uint32_t sessionIdSize,
                                  cdm::MessageType messageType,
                                  const char* message,
                                  uint32_t messageSize,
                                  const char* /*legacyDestinationUrl*/,
                                  uint32_t /*legacyDestinationUrlLength*/) {
    // Requests, renewals and releases all reach the client as the session's
    // challenge, with their kind beside it.
    CdmEvent event = CdmEvent::of(sessionId, sessionIdSize, kSessionMessage,
                                  reinterpret_cast<const uint8_t*>(message), messageSize);
    // The message kind (request, renewal, release, individualization) rides in messageType, while
    // the event's type stays kSessionMessage.
    event.messageType = messageType;
    sendClientEvent(event);
}

void CdmAdapter::OnSessionKeysChange(const char* sessionId,
                                     uint32_t sessionIdSize,
                                     bool /*hasAdditionalUsableKey*/,
                                     const cdm::KeyInformation* keysInfo,
                                     uint32_t keysInfoCount) {
    // Each key yields one log line and one event of its own, in the CDM's order; a count of zero
    // sends nothing.
    for (uint32_t i = 0; i < keysInfoCount; ++i) {
        const cdm::KeyInformation& key = keysInfo[i];
        // Longer key ids are cut, so the status always fits the line.
        char line[kKeyLogLineSize];
        // snprintf returns the characters written, so used points at the line's terminating NUL
        // for the next append.
        size_t used = static_cast<size_t>(std::snprintf(line, sizeof(line), "Sessionkey:"));
        // A 16-byte key id is shown whole as 32 hex digits; a 64-byte one is cut to its first 40
        // bytes.
        const uint32_t shown = std::min(key.key_id_size, kMaxLoggedKeyIdBytes);
        for (uint32_t b = 0; b < shown; ++b) {
            used += static_cast<size_t>(
                std::snprintf(line + used, sizeof(line) - used, "%02X", key.key_id[b]));
        }
        std::snprintf(line + used, sizeof(line) - used, " status: %d syscode: %u",
                      static_cast<int>(key.status), key.system_code);
        log(line);
        // The event carries the full key id, not the cut one, and the key's status as its status.
        CdmEvent event = CdmEvent::of(sessionId, sessionIdSize, kSessionKeysChange, key.key_id,
                                      key.key_id_size, key.status);
        event.systemCode = key.system_code;
        sendClientEvent(event);
    }
}

void CdmAdapter::OnExpirationChange(const char* sessionId,
                                    uint32_t sessionIdSize,
                                    cdm::Time newExpiryTime) {
    CdmEvent event = CdmEvent::of(sessionId, sessionIdSize, kSessionExpired);
    // The new expiry time, in seconds as cdm::Time, travels in the event's expiry field; the
    // event's type is kSessionExpired whatever the time is.
    event.expiry = newExpiryTime;
    sendClientEvent(event);
}

void CdmAdapter::OnSessionClosed(const char* sessionId, uint32_t sessionIdSize) {
    // A closed session reaches the client as a bare event with no data and status 0.
    sendClientMessage(sessionId, sessionIdSize, kSessionClosed, nullptr, 0, 0);
}

void CdmAdapter::OnLegacySessionError(const char* sessionId,
                                      uint32_t sessionIdLength,
                                      cdm::Error /*error*/,
                                      uint32_t /*systemCode*/,
                                      const char* /*errorMessage*/,
                                      uint32_t /*errorMessageLength*/) {
    sendClientMessage(sessionId, sessionIdLength, kLegacySessionError, nullptr, 0, 0);
}

void CdmAdapter::SendPlatformChallenge(const char* /*serviceId*/,
                                       uint32_t /*serviceIdSize*/,
                                       const char* /*challenge*/,
                                       uint32_t /*challengeSize*/) {}

void CdmAdapter::EnableOutputProtection(uint32_t /*desiredProtectionMask*/) {
    // Protection is never set up; the CDM is answered at once with the same result a query gets.
    QueryOutputProtectionStatus();
}

void CdmAdapter::QueryOutputProtectionStatus() {
    // The device has no output link the host can see or protect.
    OnQueryOutputProtectionStatus(cdm::kQuerySucceeded, cdm::kLinkTypeNone, cdm::kProtectionNone);
}

void CdmAdapter::OnDeferredInitializationDone(cdm::StreamType /*streamType*/,
                                              cdm::Status /*decoderStatus*/) {}

cdm::FileIO* CdmAdapter::CreateFileIO(cdm::FileIOClient* client) {
    // Each request gets its own file object rooted at basePath_, bound to the CDM's client for
    // that file.
    return new CdmFileIoImpl(basePath_, client);
}

void CdmAdapter::RequestStorageId(uint32_t version) {
    // No storage id is ever provided; a version 8 instance has no way to be told.
    if (instance_ != nullptr) {
        const auto watched = watch(CdmCall::kOnStorageId);
        // The CDM is answered at once, within its own request, with an empty id.
        instance_->OnStorageId(version, nullptr, 0);
    }
}

void* GetCdmHost(int hostInterfaceVersion, void* userData) {
    // A null userData gives the CDM no host at all instead of a call through a null adapter.
    if (userData == nullptr) {
        return nullptr;
    }
    // The adapter picks which host interface to return for the version the CDM asks for.
    return static_cast<CdmAdapter*>(userData)->hostFace(hostInterfaceVersion);
}

}  // namespace media
