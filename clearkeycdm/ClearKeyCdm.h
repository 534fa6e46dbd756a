#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "cdm/ContentDecryptionModule.h"
#include "clearkeycdm/ByteView.h"
#include "clearkeycdm/CdmHost.h"
#include "clearkeycdm/CdmOptions.h"
#include "clearkeycdm/FaultInjection.h"
#include "clearkeycdm/MediaInput.h"
#include "clearkeycdm/SessionStore.h"
#include "clearkeycdm/StateFile.h"
#include "clearkeycdm/TaskThread.h"
#include "clearkeycdm/Trace.h"
#include "clearkeycdm/VideoDecoder.h"

// The clear-key CDM behind every interface version: sessions and licenses in
// the W3C Clear Key formats, 'cenc' and 'cbcs' decryption, H.264 and VP9
// decoding (VideoDecoder), the state file, and with CLEARKEY_CDM_RENEWAL license
// renewal through the host's timers (LicenseRenewal.h). The instance classes
// (CdmInstance.h) convert arguments and call in here; this class calls the
// host back through CdmHost. It never holds a lock while calling the host.
class ClearKeyCdm {
public:
    // Init data larger than this is refused before parsing.
    static constexpr size_t kMaxInitDataSize = 64 * 1024;
    // How many leading bytes of frames and extra data the trace shows.
    static constexpr uint32_t kTraceHeadSize = 16;
    // Reported to version-11 hosts after Initialize: kSdkVersion as
    // major << 32 | minor (1.0), wider than 32 bits so that armhf hosts get it
    // in a register pair; then a name no host declares yet, which hosts must
    // take all the same.
    static constexpr uint64_t kSdkVersionMetric = uint64_t{1} << 32;
    static constexpr uint32_t kUndeclaredMetric = 1000;

    ClearKeyCdm(CdmHost& host, const InstanceTrace& trace, const CdmOptions& options);
    ~ClearKeyCdm();
    ClearKeyCdm(const ClearKeyCdm&) = delete;
    ClearKeyCdm& operator=(const ClearKeyCdm&) = delete;

    void initialize(bool allowDistinctiveIdentifier,
                    bool allowPersistentState,
                    bool useHwSecureCodecs);
    void getStatusForPolicy(uint32_t promiseId, cdm::HdcpVersion minHdcpVersion);
    void setServerCertificate(uint32_t promiseId, ByteView certificate);
    void createSessionAndGenerateRequest(uint32_t promiseId,
                                         cdm::SessionType sessionType,
                                         cdm::InitDataType initDataType,
                                         ByteView initData);
    void loadSession(uint32_t promiseId, cdm::SessionType sessionType, std::string_view sessionId);
    void updateSession(uint32_t promiseId, std::string_view sessionId, ByteView response);
    void closeSession(uint32_t promiseId, std::string_view sessionId);
    void removeSession(uint32_t promiseId, std::string_view sessionId);
    void timerExpired(void* context);

    cdm::Status decrypt(const EncryptedSample& sample, cdm::DecryptedBlock* block);
    cdm::Status initializeAudioDecoder(const AudioConfig& config);
    cdm::Status initializeVideoDecoder(const VideoConfig& config);
    void deinitializeDecoder(cdm::StreamType type);
    void resetDecoder(cdm::StreamType type);
    cdm::Status decryptAndDecodeFrame(const EncryptedSample& sample, cdm::VideoFrame* frame);
    cdm::Status decryptAndDecodeSamples(const EncryptedSample& sample, cdm::AudioFrames* frames);

    void onPlatformChallengeResponse(const cdm::PlatformChallengeResponse& response);
    void onQueryOutputProtectionStatus(cdm::QueryResult result,
                                       uint32_t linkMask,
                                       uint32_t outputProtectionMask);
    void onStorageId(uint32_t version, ByteView storageId);

    // Before the instance is deleted: ends the state file work and joins the
    // CDM's thread, so nothing of this instance calls the host afterwards.
    void shutdown();

private:
    struct Decryption;

    // Runs `task` (which calls the host) on the CDM's thread, or right away
    // with CLEARKEY_CDM_SYNC=1.
    void deliver(std::function<void()> task);
    void onStateFileDone(std::optional<uint32_t> count);

    bool renewing() const { return options_.renewalSeconds > 0; }
    // The host's calls a renewal step asks for: the renewal message, or the
    // keys' expiry and its time; then the session's next timer.
    void runRenewalStep(const SessionStore::RenewalStep& step);
    // The check at each decrypt, for hosts whose timers run late or never.
    void expireEndedLicenses();

    cdm::Status prepare(const EncryptedSample& sample, Decryption& decryption) const;
    bool produce(const Decryption& decryption, const EncryptedSample& sample, uint8_t* out) const;
    cdm::Status decryptToBlock(const EncryptedSample& sample, cdm::DecryptedBlock* block);
    cdm::Status decodeFrame(const EncryptedSample& sample,
                            cdm::VideoFrame* frame,
                            DecodedPicture& picture);
    TraceLine sampleLine(std::string_view name, const EncryptedSample& sample) const;

    CdmHost& host_;
    const InstanceTrace& trace_;
    const CdmOptions options_;
    FaultInjector faults_;
    SessionStore sessions_;
    // Made by InitializeVideoDecoder for its codec; null before, after a
    // refused configuration and after DeinitializeDecoder.
    std::unique_ptr<VideoDecoder> videoDecoder_;
    // Where frames are decrypted for the decoder; kept to save reallocating.
    std::vector<uint8_t> clearFrame_;
    std::atomic<bool> hwSecureRequested_{false};
    StateFile stateFile_;
    // Last: destroyed (joined) first, while everything its tasks use exists.
    TaskThread thread_;
};
