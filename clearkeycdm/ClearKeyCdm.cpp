/*
 * Implements the clear-key CDM that the instance classes call into: each call is traced, checked
 * and answered through CdmHost, with sessions, keys and renewal state kept in SessionStore.
 * Decryption runs in two steps: prepare validates a sample and looks up its key, then produce
 * writes the clear bytes into the host's buffer or into clearFrame_ for the video decoder. License
 * requests and OnInitialized go through deliver, which posts them to the CDM's own thread unless
 * CLEARKEY_CDM_SYNC=1. Initialize starts the state file, and only its completion sends
 * OnInitialized. Renewal is driven by host timers and by a check at each decrypt and decode.
 */
#include "clearkeycdm/ClearKeyCdm.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "clearkeycdm/AesCbcsDecryptor.h"
#include "clearkeycdm/AesCtrDecryptor.h"
#include "clearkeycdm/ClearKeyLicense.h"
#include "clearkeycdm/DebugLog.h"
#include "clearkeycdm/PsshParser.h"
#include "clearkeycdm/SubsampleLayout.h"

namespace {

// A session's timer carries the session's number (session ids are decimal and
// never reused in the process): a timer that outlives its session, or any
// other context, finds no session and is ignored.
void* timerContext(std::string_view sessionId) {
    // If the id does not parse as decimal, from_chars leaves number at 0. The id "42", for
    // example, becomes context 42.
    uintptr_t number = 0;
    std::from_chars(sessionId.data(), sessionId.data() + sessionId.size(), number);
    return reinterpret_cast<void*>(number);
}

// This is the reverse of timerContext: context 42 gives "42". An id with leading zeros such as
// "007" would come back as "7" and would not match.
std::string sessionOfTimer(void* context) {
    return std::to_string(reinterpret_cast<uintptr_t>(context));
}

// Keeps the keys' order, which becomes the order of ids in the renewal request.
std::vector<Bytes> keyIdsOf(const std::vector<ContentKey>& keys) {
    std::vector<Bytes> ids;
    for (const ContentKey& key : keys) {
        ids.push_back(key.keyId);
    }
    return ids;
}

}  // namespace

// Filled in by prepare and read by produce. When encrypted is false, produce only copies, and the
// remaining fields keep their defaults.
struct ClearKeyCdm::Decryption {
    bool encrypted = false;
    cdm::EncryptionScheme scheme = cdm::EncryptionScheme::kCenc;
    AesKey key{};
    // For 'cbcs' this holds the CBC IV that AesCbcsDecryptor::ivFrom returns.
    AesBlock iv{};  // the counter block for 'cenc'
    cdm::Pattern pattern{0, 0};
    std::optional<SubsampleLayout> layout;
};

// The state file's callback captures this. It can only fire after initialize calls start, by which
// time every member, thread_ included, has been constructed.
ClearKeyCdm::ClearKeyCdm(CdmHost& host, const InstanceTrace& trace, const CdmOptions& options)
    : host_(host),
      trace_(trace),
      options_(options),
      faults_(options.fault),
      sessions_(options.renewalSeconds),
      stateFile_(host, trace, [this](std::optional<uint32_t> count) { onStateFileDone(count); }) {}

// Shuts down before any member is destroyed, so no state file completion or queued task reaches a
// half-destroyed instance.
ClearKeyCdm::~ClearKeyCdm() {
    shutdown();
}

// The state file work is ended before the thread is joined, because its completion hands tasks to
// deliver and so to thread_.
void ClearKeyCdm::shutdown() {
    stateFile_.abandon();
    thread_.stop();
}

// A task refused by post runs inline, so a license request or OnInitialized is never dropped.
void ClearKeyCdm::deliver(std::function<void()> task) {
    if (options_.synchronousMessages || !thread_.post(task)) {
        task();
    }
}

// The trace's fields depend on the host's version: hosts from version 10 on pass
// use_hw_secure_codecs. OnInitialized is not sent here; it comes later from onStateFileDone.
void ClearKeyCdm::initialize(bool allowDistinctiveIdentifier,
                             bool allowPersistentState,
                             bool useHwSecureCodecs) {
    TraceLine line = trace_.line("Initialize")
                         .flag("allow_distinctive_identifier", allowDistinctiveIdentifier)
                         .flag("allow_persistent_state", allowPersistentState);
    if (host_.version() >= 10) {
        line.flag("use_hw_secure_codecs", useHwSecureCodecs);
    }
    trace_.write(line);
    // Version-11 hosts receive the SDK version metric first and then the undeclared name with
    // value 0.
    if (host_.version() >= 11) {
        host_.reportMetrics(cdm::kSdkVersion, kSdkVersionMetric);
        host_.reportMetrics(static_cast<cdm::MetricName>(kUndeclaredMetric), 0);
    }
    // Stored before start, so that the completion callback reads this call's request.
    hwSecureRequested_ = useHwSecureCodecs;
    // The state file is kept whatever allow_persistent_state says: the daemon
    // passes false, and its storage is exactly what the file is there to test.
    stateFile_.start();
}

// Logs the outcome whatever the version. Hosts below version 10 have no OnInitialized and get
// nothing more.
void ClearKeyCdm::onStateFileDone(std::optional<uint32_t> count) {
    debugLog("state file %s, count %u", count ? "written" : "failed", count.value_or(0));
    if (host_.version() < 10) {
        return;
    }
    // Storage trouble does not stop a clear-key CDM; hardware-secure codecs,
    // which it cannot offer, do.
    const bool success = !hwSecureRequested_;
    // success is false only when hardware-secure codecs were requested; a failed state file (count
    // absent, logged as 0) still reports true.
    deliver([this, success] { host_.onInitialized(success); });
}

// Resolves kUsable whatever minHdcpVersion asks for.
void ClearKeyCdm::getStatusForPolicy(uint32_t promiseId, cdm::HdcpVersion minHdcpVersion) {
    trace_.write(trace_.line("GetStatusForPolicy")
                     .num("promise", promiseId)
                     .num("min_hdcp_version", minHdcpVersion));
    // No output restrictions on a development device.
    host_.resolveKeyStatus(promiseId, cdm::kUsable);
}

void ClearKeyCdm::setServerCertificate(uint32_t promiseId, ByteView certificate) {
    trace_.write(trace_.line("SetServerCertificate")
                     .num("promise", promiseId)
                     .num("certificate_size", certificate.size));
    // Both an invalid view and a zero-length one give a TypeError; any other size resolves.
    if (!certificate.valid() || certificate.size == 0) {
        host_.reject(promiseId, cdm::kExceptionTypeError, "empty server certificate");
        return;
    }
    // Clear Key has no use for a certificate; any non-empty one is accepted.
    host_.resolve(promiseId);
}

void ClearKeyCdm::createSessionAndGenerateRequest(uint32_t promiseId,
                                                  cdm::SessionType sessionType,
                                                  cdm::InitDataType initDataType,
                                                  ByteView initData) {
    // The hex dump gets length 0 for an invalid view, so the trace never reads through a bad
    // pointer.
    trace_.write(trace_.line("CreateSessionAndGenerateRequest")
                     .num("promise", promiseId)
                     .num("session_type", sessionType)
                     .num("init_data_type", initDataType)
                     .num("init_data_size", initData.size)
                     .hex("init_data", initData.data, initData.valid() ? initData.size : 0));
    // The checks run in this order: session type, size, init data type, then key ids. Each failure
    // rejects and opens no session.
    if (sessionType != cdm::kTemporary) {
        host_.reject(promiseId, cdm::kExceptionNotSupportedError,
                     "only temporary sessions are supported");
        return;
    }
    // The size limit is inclusive: 65536 bytes pass and 65537 are refused.
    if (!initData.valid() || initData.size > kMaxInitDataSize) {
        host_.reject(promiseId, cdm::kExceptionTypeError, "init data missing or too large");
        return;
    }
    std::vector<Bytes> keyIds;
    switch (initDataType) {
        case cdm::kCenc:
            keyIds = parsePsshKeyIds(initData);
            break;
        case cdm::kKeyIds:
            // A keyids document that fails to parse becomes an empty list, so it gets the same "no
            // key ids" rejection as one that names none.
            keyIds = parseKeyIdsInitData(initData).value_or(std::vector<Bytes>{});
            break;
        default:
            host_.reject(promiseId, cdm::kExceptionNotSupportedError,
                         "init data type not supported");
            return;
    }
    if (keyIds.empty()) {
        host_.reject(promiseId, cdm::kExceptionTypeError, "no key ids in the init data");
        return;
    }

    // A session is opened only after every check has passed; the promise is resolved before the
    // request is sent.
    const std::string sessionId = sessions_.open();
    host_.resolveNewSession(promiseId, sessionId);
    // After the promise, as a real CDM does; from its own thread unless
    // CLEARKEY_CDM_SYNC=1.
    std::string request = buildLicenseRequest(keyIds);
    // sessionId is copied and request moved into the task, because the task may run on the CDM's
    // thread after this call returns.
    deliver([this, sessionId, request = std::move(request)] {
        host_.sessionMessage(sessionId, cdm::kLicenseRequest, request);
    });
}

void ClearKeyCdm::loadSession(uint32_t promiseId,
                              cdm::SessionType sessionType,
                              std::string_view sessionId) {
    trace_.write(trace_.line("LoadSession")
                     .num("promise", promiseId)
                     .num("session_type", sessionType)
                     .text("session_id", sessionId));
    // Nothing is ever stored, so every session is unknown.
    host_.resolveNewSessionWithoutId(promiseId);
}

void ClearKeyCdm::updateSession(uint32_t promiseId, std::string_view sessionId, ByteView response) {
    // The fault point comes before the trace and the parse, so an injected crash or hang at the
    // Nth update fires whatever the response holds.
    faults_.at(FaultPlan::Point::kUpdate);
    trace_.write(trace_.line("UpdateSession")
                     .num("promise", promiseId)
                     .text("session_id", sessionId)
                     .num("response_size", response.size));
    // A malformed license is rejected before the session store is touched.
    const std::optional<std::vector<ContentKey>> keys = parseLicense(response);
    if (!keys) {
        host_.reject(promiseId, cdm::kExceptionTypeError, "malformed license");
        return;
    }
    // The clock only matters under renewal; without it the host is not asked.
    const cdm::Time now = renewing() ? host_.currentWallTime() : 0;
    // Only kApplied continues; each other result rejects with its own exception type and leaves
    // the keys unreported.
    const SessionStore::KeyUpdate update = sessions_.addKeys(sessionId, *keys, now);
    switch (update.result) {
        case SessionStore::KeyUpdate::Result::kApplied:
            break;
        case SessionStore::KeyUpdate::Result::kUnknownSession:
            host_.reject(promiseId, cdm::kExceptionInvalidStateError, "unknown session");
            return;
        case SessionStore::KeyUpdate::Result::kExpired:
            host_.reject(promiseId, cdm::kExceptionInvalidStateError,
                         "the license expired; open a new session");
            return;
        case SessionStore::KeyUpdate::Result::kKeysNotHeld:
            host_.reject(promiseId, cdm::kExceptionTypeError,
                         "a renewal must name keys the session holds");
            return;
    }
    // The host learns the new key statuses before the promise resolves; the renewal timer is armed
    // only afterwards, and only when the store asks for one.
    host_.keysChange(sessionId, update.keys);
    host_.resolve(promiseId);
    if (update.timerDelayMs) {
        host_.setTimer(*update.timerDelayMs, timerContext(sessionId));
    }
}

void ClearKeyCdm::closeSession(uint32_t promiseId, std::string_view sessionId) {
    trace_.write(
        trace_.line("CloseSession").num("promise", promiseId).text("session_id", sessionId));
    // A session that close does not find, whether unknown or already closed, is rejected.
    // Otherwise the promise resolves first and the closed event follows.
    if (!sessions_.close(sessionId)) {
        host_.reject(promiseId, cdm::kExceptionInvalidStateError, "unknown session");
        return;
    }
    host_.resolve(promiseId);
    host_.sessionClosed(sessionId);
}

void ClearKeyCdm::removeSession(uint32_t promiseId, std::string_view sessionId) {
    trace_.write(
        trace_.line("RemoveSession").num("promise", promiseId).text("session_id", sessionId));
    // Every call is rejected, since no session is ever persisted.
    host_.reject(promiseId, cdm::kExceptionNotSupportedError, "no persistent sessions to remove");
}

void ClearKeyCdm::timerExpired(void* context) {
    // Like updateSession, the fault point comes before the trace.
    faults_.at(FaultPlan::Point::kTimer);
    trace_.write(trace_.line("TimerExpired").num("context", reinterpret_cast<uintptr_t>(context)));
    // Without renewal no timer is ever set by this class, so any expiry is ignored.
    if (!renewing()) {
        return;
    }
    const std::optional<SessionStore::RenewalStep> step =
        sessions_.timerExpired(sessionOfTimer(context), host_.currentWallTime());
    if (step) {
        runRenewalStep(*step);
    }
}

// The steps are handled in one place, so the timer path and the per-decrypt check call the host in
// the same order.
void ClearKeyCdm::runRenewalStep(const SessionStore::RenewalStep& step) {
    switch (step.step) {
        case LicenseRenewal::Step::kNone:
            break;
        case LicenseRenewal::Step::kSendRenewal:
            // Inside TimerExpired, on the host's thread: the host wants its
            // callbacks from its own calls, and the order stays simple.
            host_.sessionMessage(step.sessionId, cdm::kLicenseRenewal,
                                 buildRenewalRequest(keyIdsOf(step.keys)));
            break;
        case LicenseRenewal::Step::kExpire:
            // The keys are reported as expired first, and the expiration time follows.
            host_.keysChange(step.sessionId, step.keys, cdm::kExpired);
            host_.expirationChange(step.sessionId, step.expiry);
            break;
    }
    // The next timer is set for every kind of step, kNone included, whenever the store gives a
    // delay.
    if (step.timerDelayMs) {
        host_.setTimer(*step.timerDelayMs, timerContext(step.sessionId));
    }
}

// Runs before each sample's key lookup, so an ended license takes effect even when the host's
// timer has not fired.
void ClearKeyCdm::expireEndedLicenses() {
    if (!renewing()) {
        return;
    }
    // The clock is read once, and every returned step runs in the order the store gives.
    for (const SessionStore::RenewalStep& step : sessions_.expireEnded(host_.currentWallTime())) {
        runRenewalStep(step);
    }
}

// The subsample table is written as clear:cipher pairs joined by commas. {10,100},{5,0}, for
// example, gives "10:100,5:0". It stays empty when the pointer is null, even with a non-zero
// count.
TraceLine ClearKeyCdm::sampleLine(std::string_view name, const EncryptedSample& sample) const {
    std::string table;
    if (sample.subsamples) {
        for (uint32_t i = 0; i < sample.subsampleCount; ++i) {
            if (i > 0) {
                table += ',';
            }
            table += std::to_string(sample.subsamples[i].clear_bytes);
            table += ':';
            table += std::to_string(sample.subsamples[i].cipher_bytes);
        }
    }
    TraceLine line = trace_.line(name);
    line.text("data", sample.data ? "set" : "null")
        .num("data_size", sample.dataSize)
        .num("key_id_size", sample.keyIdSize)
        .hex("key_id", sample.keyId, sample.keyIdSize)
        .num("iv_size", sample.ivSize)
        .hex("iv", sample.iv, sample.ivSize)
        .num("num_subsamples", sample.subsampleCount)
        .text("subsamples", table);
    // Scheme and pattern are traced only for hosts from version 10 on, since older interfaces do
    // not pass them.
    if (host_.version() >= 10) {
        line.num("encryption_scheme", sample.scheme)
            .num("pattern_crypt", sample.pattern.crypt_byte_block)
            .num("pattern_skip", sample.pattern.skip_byte_block);
    }
    line.num("timestamp", sample.timestamp);
    return line;
}

// Returns kDecryptError for a malformed sample and kNoKey when the key is missing. On kSuccess,
// decryption says whether produce must decrypt or only copy.
cdm::Status ClearKeyCdm::prepare(const EncryptedSample& sample, Decryption& decryption) const {
    // Null data is allowed only with size 0.
    if (!sample.data && sample.dataSize > 0) {
        return cdm::kDecryptError;
    }
    std::optional<AesBlock> iv;
    switch (sample.scheme) {
        // Clear samples succeed without any check of subsamples or key id.
        case cdm::EncryptionScheme::kUnencrypted:
            decryption.encrypted = false;
            return cdm::kSuccess;
        case cdm::EncryptionScheme::kCenc:
            // No IV means clear: versions 8 and 9 have no scheme to say it.
            if (sample.ivSize == 0) {
                decryption.encrypted = false;
                return cdm::kSuccess;
            }
            iv = AesCtrDecryptor::counterFromIv(sample.iv, sample.ivSize);
            break;
        case cdm::EncryptionScheme::kCbcs:
            // Only hosts that name the scheme send 'cbcs', and they mark
            // clear samples kUnencrypted: a missing IV is an error here.
            if (!AesCbcsDecryptor::validPattern(sample.pattern)) {
                return cdm::kDecryptError;
            }
            // A missing or badly sized IV leaves iv empty, which is refused below together with a
            // bad layout.
            iv = AesCbcsDecryptor::ivFrom(sample.iv, sample.ivSize);
            break;
        default:
            return cdm::kDecryptError;
    }
    // An empty optional from check means the subsample table is rejected for this data size.
    decryption.layout =
        SubsampleLayout::check(sample.subsamples, sample.subsampleCount, sample.dataSize);
    if (!iv || !decryption.layout) {
        return cdm::kDecryptError;
    }
    if (sample.keyIdSize > 0 && !sample.keyId) {
        return cdm::kDecryptError;
    }
    // Checked last: a host may retry kNoKey once the license is in, which is
    // only worth it for an otherwise decryptable sample.
    const std::optional<AesKey> key =
        sample.keyIdSize > 0 ? sessions_.findKey(sample.keyId, sample.keyIdSize) : std::nullopt;
    if (!key) {
        return cdm::kNoKey;
    }
    // All fields are set only here, after every check has passed, so a failed prepare leaves an
    // encrypted Decryption unset.
    decryption.encrypted = true;
    decryption.scheme = sample.scheme;
    decryption.iv = *iv;
    decryption.pattern = sample.pattern;
    decryption.key = *key;
    return cdm::kSuccess;
}

// Returns false when the decryptor fails; out must hold at least sample.dataSize bytes.
bool ClearKeyCdm::produce(const Decryption& decryption,
                          const EncryptedSample& sample,
                          uint8_t* out) const {
    if (!decryption.encrypted) {
        // The output may be the input itself (the host's in-place buffer).
        if (sample.dataSize > 0 && out != sample.data) {
            // memmove rather than memcpy, because the two ranges may overlap.
            std::memmove(out, sample.data, sample.dataSize);
        }
        return true;
    }
    // Only kCenc and kCbcs reach this point encrypted, so everything that is not kCbcs is 'cenc'
    // and uses the counter decryptor.
    if (decryption.scheme == cdm::EncryptionScheme::kCbcs) {
        AesCbcsDecryptor decryptor;
        return decryptor.decrypt(decryption.key, decryption.iv, decryption.pattern,
                                 *decryption.layout, sample.data, out, sample.dataSize);
    }
    AesCtrDecryptor decryptor;
    return decryptor.decrypt(decryption.key, decryption.iv, *decryption.layout, sample.data, out,
                             sample.dataSize);
}

// Fails before allocating when block is null or prepare fails, so a kNoKey sample costs no host
// buffer.
cdm::Status ClearKeyCdm::decryptToBlock(const EncryptedSample& sample, cdm::DecryptedBlock* block) {
    if (!block) {
        return cdm::kDecryptError;
    }
    Decryption decryption;
    const cdm::Status status = prepare(sample, decryption);
    if (status != cdm::kSuccess) {
        return status;
    }
    // A buffer is requested even for a zero-size sample.
    cdm::Buffer* buffer = host_.allocate(sample.dataSize);
    if (!buffer) {
        return cdm::kDecryptError;
    }
    // A buffer we do not hand back is ours to release.
    if (buffer->Capacity() < sample.dataSize || (sample.dataSize > 0 && !buffer->Data()) ||
        !produce(decryption, sample, buffer->Data())) {
        buffer->Destroy();
        return cdm::kDecryptError;
    }
    // The size is set only after produce succeeds; from here on, ownership of the buffer passes to
    // the block.
    buffer->SetSize(sample.dataSize);
    block->SetDecryptedBuffer(buffer);
    block->SetTimestamp(sample.timestamp);
    return cdm::kSuccess;
}

// The trace is written after decryption, so it records the final status.
cdm::Status ClearKeyCdm::decrypt(const EncryptedSample& sample, cdm::DecryptedBlock* block) {
    faults_.at(FaultPlan::Point::kDecrypt);
    expireEndedLicenses();
    const cdm::Status status = decryptToBlock(sample, block);
    trace_.write(sampleLine("Decrypt", sample).num("status", status));
    return status;
}

// Every audio configuration is refused, yet its fields are still traced.
cdm::Status ClearKeyCdm::initializeAudioDecoder(const AudioConfig& config) {
    // No audio decoder: the daemon decrypts audio and decodes it elsewhere.
    const cdm::Status status = cdm::kInitializationError;
    TraceLine line = trace_.line("InitializeAudioDecoder")
                         .num("codec", config.codec)
                         .num("channel_count", config.channelCount)
                         .num("bits_per_channel", config.bitsPerChannel)
                         .num("samples_per_second", config.samplesPerSecond)
                         .num("extra_data_size", config.extraDataSize);
    if (host_.version() >= 10) {
        line.num("encryption_scheme", config.scheme);
    }
    trace_.write(line.num("status", status));
    return status;
}

// With CLEARKEY_CDM_DECODES=h264, for example, a VP9 config (codec 3) fails decodes, leaves the
// decoder null and returns kInitializationError.
cdm::Status ClearKeyCdm::initializeVideoDecoder(const VideoConfig& config) {
    // A new configuration replaces the decoder, even when it is refused.
    videoDecoder_ = options_.decodes(config.codec)
                        ? createVideoDecoder(config.codec, options_.decodeThreads)
                        : nullptr;
    const cdm::Status status =
        videoDecoder_ ? videoDecoder_->initialize(config) : cdm::kInitializationError;
    // A decoder whose initialize failed is dropped, so later frames get kDecodeError and never
    // reach it.
    if (status != cdm::kSuccess) {
        videoDecoder_.reset();
    }
    // At most the first 16 bytes of extra data are dumped, whatever its size.
    TraceLine line = trace_.line("InitializeVideoDecoder")
                         .num("codec", config.codec)
                         .num("profile", config.profile)
                         .num("format", config.format)
                         .num("coded_width", config.codedSize.width)
                         .num("coded_height", config.codedSize.height)
                         .num("extra_data_size", config.extraDataSize)
                         .hex("extra_data_head", config.extraData,
                              std::min<uint32_t>(config.extraDataSize, kTraceHeadSize));
    if (host_.version() >= 10) {
        line.num("encryption_scheme", config.scheme);
    }
    trace_.write(line.num("status", status));
    return status;
}

void ClearKeyCdm::deinitializeDecoder(cdm::StreamType type) {
    trace_.write(trace_.line("DeinitializeDecoder").num("stream_type", type));
    // Only video is handled, since no audio decoder ever exists.
    if (type == cdm::kStreamTypeVideo) {
        videoDecoder_.reset();
    }
}

void ClearKeyCdm::resetDecoder(cdm::StreamType type) {
    trace_.write(trace_.line("ResetDecoder").num("stream_type", type));
    // Reset keeps the decoder and its configuration; with no decoder it does nothing.
    if (type == cdm::kStreamTypeVideo && videoDecoder_) {
        videoDecoder_->reset();
    }
}

cdm::Status ClearKeyCdm::decodeFrame(const EncryptedSample& sample,
                                     cdm::VideoFrame* frame,
                                     DecodedPicture& picture) {
    // A missing decoder or frame gives kDecodeError before any decryption takes place.
    if (!videoDecoder_ || !frame) {
        return cdm::kDecodeError;
    }
    // No data at all marks the end of the stream.
    if (!sample.data && sample.dataSize == 0) {
        // The null pointer and size 0 go to the decoder, which can then return frames it still
        // holds. Non-null data with size 0 goes through prepare instead.
        return videoDecoder_->decode(nullptr, 0, sample.timestamp, host_, frame, picture);
    }
    Decryption decryption;
    const cdm::Status status = prepare(sample, decryption);
    if (status != cdm::kSuccess) {
        return status;
    }
    // Decrypted into our own memory: the host's input stays as it was.
    clearFrame_.resize(sample.dataSize);
    if (!produce(decryption, sample, clearFrame_.data())) {
        return cdm::kDecryptError;
    }
    return videoDecoder_->decode(clearFrame_.data(), sample.dataSize, sample.timestamp, host_,
                                 frame, picture);
}

cdm::Status ClearKeyCdm::decryptAndDecodeFrame(const EncryptedSample& sample,
                                               cdm::VideoFrame* frame) {
    // The fault point and the license expiry check run before decoding, in the same order as in
    // decrypt.
    faults_.at(FaultPlan::Point::kDecode);
    expireEndedLicenses();
    DecodedPicture picture;
    const cdm::Status status = decodeFrame(sample, frame, picture);
    TraceLine line = sampleLine("DecryptAndDecodeFrame", sample);
    // The hex head shows the input as the host sent it, still encrypted, at most 16 bytes.
    line.hex("data_head", sample.data, std::min<uint32_t>(sample.dataSize, kTraceHeadSize))
        .num("status", status);
    // Picture fields are traced only on success, since decodeFrame fills them only then.
    if (status == cdm::kSuccess) {
        line.num("frame_width", picture.size.width)
            .num("frame_height", picture.size.height)
            .num("stride_y", picture.strides[cdm::VideoFrame::kYPlane])
            .num("stride_u", picture.strides[cdm::VideoFrame::kUPlane])
            .num("stride_v", picture.strides[cdm::VideoFrame::kVPlane])
            .num("offset_u", picture.offsets[cdm::VideoFrame::kUPlane])
            .num("offset_v", picture.offsets[cdm::VideoFrame::kVPlane])
            .num("frame_timestamp", picture.timestamp)
            .num("frame_size", picture.bufferSize);
    }
    trace_.write(line);
    return status;
}

cdm::Status ClearKeyCdm::decryptAndDecodeSamples(const EncryptedSample& sample,
                                                 cdm::AudioFrames* frames) {
    (void)frames;
    // Audio is never decoded, so every sample gets kDecodeError and is only traced.
    const cdm::Status status = cdm::kDecodeError;
    trace_.write(sampleLine("DecryptAndDecodeSamples", sample).num("status", status));
    return status;
}

// Only traced: no platform challenge is ever requested, so nothing consumes the response.
void ClearKeyCdm::onPlatformChallengeResponse(const cdm::PlatformChallengeResponse& response) {
    trace_.write(trace_.line("OnPlatformChallengeResponse")
                     .num("signed_data_size", response.signed_data_length)
                     .num("signature_size", response.signed_data_signature_length)
                     .num("certificate_size", response.platform_key_certificate_length));
}

void ClearKeyCdm::onQueryOutputProtectionStatus(cdm::QueryResult result,
                                                uint32_t linkMask,
                                                uint32_t outputProtectionMask) {
    trace_.write(trace_.line("OnQueryOutputProtectionStatus")
                     .num("result", result)
                     .num("link_mask", linkMask)
                     .num("output_protection_mask", outputProtectionMask));
}

void ClearKeyCdm::onStorageId(uint32_t version, ByteView storageId) {
    // As in createSessionAndGenerateRequest, an invalid view is dumped with length 0.
    trace_.write(trace_.line("OnStorageId")
                     .num("version", version)
                     .num("storage_id_size", storageId.size)
                     .hex("storage_id", storageId.data, storageId.valid() ? storageId.size : 0));
}
