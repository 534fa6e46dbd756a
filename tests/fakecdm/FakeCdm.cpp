// A stand-in for the closed CDM library: instances of interface versions 8 to
// 11 that record every call and answer the way the test scripted. Built
// several times with different exports (tests/CMakeLists.txt):
//   FAKECDM_INITIALIZE    exports InitializeCdmModule
//   FAKECDM_INITIALIZE_4  exports InitializeCdmModule_4
//   FAKECDM_CREATE        exports CreateCdmInstance
// DeinitializeCdmModule and FakeCdmGetControl are always exported.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/fakecdm/FakeCdmControl.h"

namespace {

// A call with the copies its view points into; a deque never moves them.
struct StoredCall {
    // Filled in by record() only after the call sits in the deque, pointing at the members below.
    // It is done then because moving a short std::string moves its characters, so pointers taken
    // before the move would point at the old copy.
    FakeCdmCall view{};
    std::string sessionId;
    // Holds whatever byte payload the method received: init data, a license response, input data,
    // decoder extra data, a storage id or a key system.
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> keyId;
    std::vector<uint8_t> iv;
    std::vector<cdm::SubsampleEntry> subsamples;
};

// The scripted answers. settings() hands out a copy, so each call acts on one consistent snapshot
// even if the test changes the script meanwhile.
struct Settings {
    // One bit per interface version; CreateCdmInstance accepts version n when bit n is set.
    // Example: version 9 shifts the default mask right by 9 and reads 1, so it is accepted;
    // version 12 reads 0 and is refused.
    uint32_t acceptedVersions = (1u << 8) | (1u << 9) | (1u << 10) | (1u << 11);
    // How CreateSessionAndGenerateRequest answers: message in the call, message from a thread, or
    // rejection. Any other value sends nothing and leaves the promise open.
    int reply = kFakeCdmReplyInCall;
    std::vector<uint8_t> body{'c', 'h', 'a', 'l', 'l', 'e', 'n', 'g', 'e'};
    // Owns the key id bytes that each entry of keys points into, as set by reportKeysOnUpdate.
    std::vector<std::vector<uint8_t>> keyIds;
    std::vector<cdm::KeyInformation> keys;
    // When set, CloseSession reports OnSessionClosed before returning; otherwise it only records
    // the call.
    bool closeInCall = false;
    // Returned by Decrypt, by both decode methods and by both decoder initialisations alike.
    cdm::Status status = cdm::kSuccess;
    // Decrypt and decode ask the host for a buffer only when set. The buffer is input size plus
    // extraCapacity, and Decrypt fills it only when write is set.
    bool allocate = true;
    uint32_t extraCapacity = 0;
    bool write = true;
    // The next Initialize sets one timer: never, in the call, or from a
    // thread of the fake's a little later.
    int timerFrom = kFakeCdmReplyNever;
    // Passed unchanged to Host::SetTimer, with timerContext, by whichever path timerFrom picks.
    int64_t timerDelayMs = 0;
    void* timerContext = nullptr;
    // UpdateSession also reports this expiry and sends a renewal message "renew".
    bool renewOnUpdate = false;
    // Reported through OnExpirationChange when renewOnUpdate is set.
    double expiry = 0;
    // How UpdateSession settles its promise, as a FakeCdmReply.
    int updateReply = kFakeCdmReplyInCall;
};

// Calls come from the adapter's thread and from the fake's own threads.
struct State {
    // Guards every field below. No code holds it while calling the host.
    std::mutex mutex;
    // A call recorded, the timer released, or held threads told to end.
    std::condition_variable changed;
    // A deque, so emplace_back never moves earlier elements: views and pointers handed out by
    // call() stay valid until reset clears them.
    std::deque<StoredCall> calls;
    Settings settings;
    // Numbers session ids across all instances since the last reset: the first is
    // "fake-session-1".
    int sessions = 0;
    // Threads the fake started; joinThreads takes them, and Destroy and reset both call it.
    std::vector<std::thread> threads;
    // Set by releaseTimer; a threaded timer waits for it. Cleared by reset and by each Initialize
    // that starts such a thread.
    bool timerReleased = false;
    // Set while the threads are joined: a thread held for the test ends.
    bool ending = false;
};

// Never destroyed: threads must not meet a dead state at exit.
State& state() {
    // Allocated and never freed, so no static destructor runs while fake threads may still use it.
    static State* instance = new State;
    return *instance;
}

// Copies under the lock and returns, so callers read the script and then call the host without
// holding the mutex.
Settings settings() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().settings;
}

// Fields not set here keep FakeCdmCall's zero values. Scheme and pattern are marked absent so a
// test can tell an input without them from one whose scheme is 0.
StoredCall newCall(const char* method, int version) {
    StoredCall call;
    call.view.version = version;
    call.view.method = method;
    call.view.encryption_scheme = kFakeCdmAbsent;
    call.view.pattern = {kFakeCdmAbsent, kFakeCdmAbsent};
    return call;
}

// A null source leaves the destination untouched whatever the size, so a fresh call keeps an empty
// vector.
void copyBytes(std::vector<uint8_t>& to, const void* data, uint32_t size) {
    if (data != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        to.assign(bytes, bytes + size);
    }
}

// Moves the call into the log, then fixes its view's pointers and sizes. Empty members give size
// 0. Last, it wakes waitForCalls and any timer thread, which share one condition variable.
void record(StoredCall call) {
    std::lock_guard<std::mutex> lock(state().mutex);
    StoredCall& stored = state().calls.emplace_back(std::move(call));
    FakeCdmCall& view = stored.view;
    view.session_id = stored.sessionId.data();
    view.session_id_size = static_cast<uint32_t>(stored.sessionId.size());
    view.bytes = stored.bytes.data();
    view.bytes_size = static_cast<uint32_t>(stored.bytes.size());
    view.key_id = stored.keyId.data();
    view.key_id_size = static_cast<uint32_t>(stored.keyId.size());
    view.iv = stored.iv.data();
    view.iv_size = static_cast<uint32_t>(stored.iv.size());
    view.subsamples = stored.subsamples.data();
    view.num_subsamples = static_cast<uint32_t>(stored.subsamples.size());
    // notify_all because different waiters look for different conditions on the same variable.
    state().changed.notify_all();
}

// Swaps the threads out under the lock, then joins them without it, since each thread takes the
// mutex itself. Setting ending lets a timer thread that was never released return instead of
// blocking the join forever.
void joinThreads() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        // Threads started while this join runs land in the emptied vector and wait for a later
        // join.
        threads.swap(state().threads);
        state().ending = true;
    }
    state().changed.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::lock_guard<std::mutex> lock(state().mutex);
    // Cleared again so timer threads started after this join wait for a release as usual.
    state().ending = false;
}

// Opened when the call that started a thread returns, so that what the
// thread reports comes after the call, never inside it.
class CallReturn {
public:
    // Returns at once if open() already ran; otherwise blocks until it does.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        returned_.wait(lock, [this] { return done_; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        returned_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable returned_;
    bool done_ = false;
};

// Opens the gate when the call it lives in returns, whichever way.
struct OpenOnReturn {
    // Shared so the thread keeps the gate alive after the method returns and this member is gone.
    std::shared_ptr<CallReturn> gate = std::make_shared<CallReturn>();
    // Runs when the enclosing method returns, by any path, so a waiting thread is always let go.
    ~OpenOnReturn() { gate->open(); }
};

// Copies every field, so a field the adapter drops or misplaces shows.
template <typename Input>
void captureInput(StoredCall& call, const Input& in) {
    // Keeps the address the adapter passed beside a copy of its bytes, so a test can check both.
    call.view.data_pointer = in.data;
    copyBytes(call.bytes, in.data, in.data_size);
    copyBytes(call.keyId, in.key_id, in.key_id_size);
    copyBytes(call.iv, in.iv, in.iv_size);
    // A null subsample array leaves the copy empty even if the count is nonzero.
    if (in.subsamples != nullptr) {
        call.subsamples.assign(in.subsamples, in.subsamples + in.num_subsamples);
    }
    call.view.timestamp = in.timestamp;
    // Only InputBuffer_2 carries a scheme and pattern; for InputBuffer they stay absent as newCall
    // set them.
    if constexpr (std::is_same_v<Input, cdm::InputBuffer_2>) {
        call.view.encryption_scheme = static_cast<uint32_t>(in.encryption_scheme);
        call.view.pattern = in.pattern;
    }
}

// A decrypt that reads the input and writes the output in subsample order,
// never past the input's size or the output's capacity.
template <typename Input>
void writeOutput(const Input& in, cdm::Buffer* out) {
    // Clear bytes are copied and cipher bytes inverted (XOR 0xFF); no subsamples means the whole
    // input counts as cipher. Example: 16 input bytes, subsamples {4 clear, 8 cipher}, capacity
    // 20: limit 16, bytes 0–3 copied, 4–11 inverted, size 12. With capacity 10: 4 copied, 6
    // inverted, size 10.
    uint8_t* to = out->Data();
    const uint32_t limit = std::min(out->Capacity(), in.data_size);
    uint32_t at = 0;
    auto put = [&](uint32_t count, bool cipher) {
        for (uint32_t i = 0; i < count && at < limit; ++i, ++at) {
            to[at] = cipher ? static_cast<uint8_t>(in.data[at] ^ 0xFF) : in.data[at];
        }
    };
    if (in.num_subsamples == 0) {
        put(in.data_size, true);
    }
    for (uint32_t i = 0; i < in.num_subsamples; ++i) {
        put(in.subsamples[i].clear_bytes, false);
        put(in.subsamples[i].cipher_bytes, true);
    }
    // Size is the bytes actually written, which may be less than the input when subsamples cover
    // less or capacity runs out.
    out->SetSize(at);
}

// One class for every version: each implements its interface's methods; the
// overloads a version lacks are plain members nobody calls.
template <typename Interface>
class FakeInstance final : public Interface {
public:
    using Host = typename Interface::Host;
    // Chooses the version-8 shapes of OnRejectPromise and OnSessionMessage at compile time.
    static constexpr int kVersion = Interface::kVersion;

    // The host is borrowed and must outlive the instance.
    explicit FakeInstance(Host* host) : host_(host) {}

    // Older two-argument form: the secure-codecs slot is recorded as absent.
    void Initialize(bool allow_distinctive_identifier, bool allow_persistent_state) {
        initialize(allow_distinctive_identifier, allow_persistent_state, kFakeCdmAbsent);
    }
    void Initialize(bool allow_distinctive_identifier,
                    bool allow_persistent_state,
                    bool use_hw_secure_codecs) {
        initialize(allow_distinctive_identifier, allow_persistent_state, use_hw_secure_codecs);
    }
    // Records the promise id only and never settles the promise.
    void GetStatusForPolicy(uint32_t promise_id, const cdm::Policy& /*policy*/) {
        StoredCall call = newCall("GetStatusForPolicy", kVersion);
        call.view.promise_id = promise_id;
        record(std::move(call));
    }
    // Records and copies the certificate but settles no promise.
    void SetServerCertificate(uint32_t promise_id, const uint8_t* data, uint32_t size) {
        StoredCall call = newCall("SetServerCertificate", kVersion);
        call.view.promise_id = promise_id;
        call.view.data_pointer = data;
        copyBytes(call.bytes, data, size);
        record(std::move(call));
    }
    // Records first, so the log shows the request before any message the host receives from it.
    void CreateSessionAndGenerateRequest(uint32_t promise_id,
                                         cdm::SessionType session_type,
                                         cdm::InitDataType init_data_type,
                                         const uint8_t* init_data,
                                         uint32_t init_data_size) {
        StoredCall call = newCall("CreateSessionAndGenerateRequest", kVersion);
        call.view.promise_id = promise_id;
        call.view.args[0] = session_type;
        call.view.args[1] = init_data_type;
        copyBytes(call.bytes, init_data, init_data_size);
        record(std::move(call));

        const Settings now = settings();
        std::string session;
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            // Numbered under the lock because threads and several instances may create sessions at
            // once.
            session = "fake-session-" + std::to_string(++state().sessions);
        }
        // Declared before any thread starts, so a threaded reply waits for this method to return.
        OpenOnReturn returned;
        if (now.reply == kFakeCdmReplyInCall) {
            sendMessage(session, now.body);
        } else if (now.reply == kFakeCdmReplyFromThread) {
            std::lock_guard<std::mutex> lock(state().mutex);
            // Captures copies of the id and body. It also captures this, which stays valid because
            // Destroy joins the threads before deleting.
            state().threads.emplace_back([this, session, body = now.body, gate = returned.gate] {
                gate->wait();
                sendMessage(session, body);
            });
        } else if (now.reply == kFakeCdmReplyRejected) {
            // A rejected request sends no message and creates no session on the host's side.
            reject(promise_id);
        }
    }
    // Version 8 names the error kNotSupportedError, later versions kExceptionNotSupportedError;
    // both send system code 0 and no message.
    void reject(uint32_t promise_id) {
        if constexpr (kVersion == 8) {
            host_->OnRejectPromise(promise_id, cdm::kNotSupportedError, 0, nullptr, 0);
        } else {
            host_->OnRejectPromise(promise_id, cdm::kExceptionNotSupportedError, 0, nullptr, 0);
        }
    }
    // Records only; the promise is never settled.
    void LoadSession(uint32_t promise_id,
                     cdm::SessionType session_type,
                     const char* session_id,
                     uint32_t session_id_size) {
        StoredCall call = sessionCall("LoadSession", promise_id, session_id, session_id_size);
        call.view.args[0] = session_type;
        record(std::move(call));
    }
    // Reports in a fixed order: key change, then expiry and renewal message, then the promise. So
    // the host has the keys before the update resolves.
    void UpdateSession(uint32_t promise_id,
                       const char* session_id,
                       uint32_t session_id_size,
                       const uint8_t* response,
                       uint32_t response_size) {
        StoredCall call = sessionCall("UpdateSession", promise_id, session_id, session_id_size);
        copyBytes(call.bytes, response, response_size);
        record(std::move(call));
        const Settings now = settings();
        OpenOnReturn returned;
        if (!now.keys.empty()) {
            host_->OnSessionKeysChange(session_id, session_id_size, true, now.keys.data(),
                                       static_cast<uint32_t>(now.keys.size()));
        }
        if (now.renewOnUpdate) {
            host_->OnExpirationChange(session_id, session_id_size, now.expiry);
            // The renewal goes to the session named in the call, typed kLicenseRenewal rather than
            // the default request type.
            sendMessage(std::string(session_id, session_id_size), {'r', 'e', 'n', 'e', 'w'},
                        cdm::kLicenseRenewal);
        }
        if (now.updateReply == kFakeCdmReplyInCall) {
            host_->OnResolvePromise(promise_id);
        } else if (now.updateReply == kFakeCdmReplyRejected) {
            reject(promise_id);
        } else if (now.updateReply == kFakeCdmReplyFromThread) {
            std::lock_guard<std::mutex> lock(state().mutex);
            state().threads.emplace_back([host = host_, promise_id, gate = returned.gate] {
                gate->wait();
                host->OnResolvePromise(promise_id);
            });
        }
    }
    // Never settles its promise; only reports the session closed when the script asks.
    void CloseSession(uint32_t promise_id, const char* session_id, uint32_t session_id_size) {
        record(sessionCall("CloseSession", promise_id, session_id, session_id_size));
        if (settings().closeInCall) {
            host_->OnSessionClosed(session_id, session_id_size);
        }
    }
    // Records only; the promise is never settled.
    void RemoveSession(uint32_t promise_id, const char* session_id, uint32_t session_id_size) {
        record(sessionCall("RemoveSession", promise_id, session_id, session_id_size));
    }
    // pointer: the context; args[0]: 1 on the thread that called Initialize.
    void TimerExpired(void* context) {
        StoredCall call = newCall("TimerExpired", kVersion);
        call.view.pointer = context;
        // A default thread::id equals no running thread, so before any Initialize args[0] is 0.
        call.view.args[0] = std::this_thread::get_id() == initializeThread_ ? 1 : 0;
        record(std::move(call));
    }

    // Both input versions share one template; captureInput fills in the scheme only for
    // InputBuffer_2.
    cdm::Status Decrypt(const cdm::InputBuffer& in, cdm::DecryptedBlock* block) {
        return decrypt(in, block);
    }
    cdm::Status Decrypt(const cdm::InputBuffer_2& in, cdm::DecryptedBlock* block) {
        return decrypt(in, block);
    }
    // The older config has no scheme, so absent is recorded; the _2 form records its own.
    cdm::Status InitializeAudioDecoder(const cdm::AudioDecoderConfig& config) {
        return audioConfig(config, kFakeCdmAbsent);
    }
    cdm::Status InitializeAudioDecoder(const cdm::AudioDecoderConfig_2& config) {
        return audioConfig(config, static_cast<uint32_t>(config.encryption_scheme));
    }
    cdm::Status InitializeVideoDecoder(const cdm::VideoDecoderConfig& config) {
        return videoConfig(config, kFakeCdmAbsent);
    }
    cdm::Status InitializeVideoDecoder(const cdm::VideoDecoderConfig_2& config) {
        return videoConfig(config, static_cast<uint32_t>(config.encryption_scheme));
    }
    // Records the stream type only; there is no decoder state to drop.
    void DeinitializeDecoder(cdm::StreamType decoder_type) {
        streamCall("DeinitializeDecoder", decoder_type);
    }
    void ResetDecoder(cdm::StreamType decoder_type) { streamCall("ResetDecoder", decoder_type); }
    // Both frame and sample decoding share decode(), told apart only by the method name recorded.
    cdm::Status DecryptAndDecodeFrame(const cdm::InputBuffer& in, cdm::VideoFrame* frame) {
        return decode("DecryptAndDecodeFrame", in, frame);
    }
    cdm::Status DecryptAndDecodeFrame(const cdm::InputBuffer_2& in, cdm::VideoFrame* frame) {
        return decode("DecryptAndDecodeFrame", in, frame);
    }
    cdm::Status DecryptAndDecodeSamples(const cdm::InputBuffer& in, cdm::AudioFrames* frames) {
        return decode("DecryptAndDecodeSamples", in, frames);
    }
    cdm::Status DecryptAndDecodeSamples(const cdm::InputBuffer_2& in, cdm::AudioFrames* frames) {
        return decode("DecryptAndDecodeSamples", in, frames);
    }
    // The response's contents are not recorded.
    void OnPlatformChallengeResponse(const cdm::PlatformChallengeResponse& /*response*/) {
        record(newCall("OnPlatformChallengeResponse", kVersion));
    }
    void OnQueryOutputProtectionStatus(cdm::QueryResult result,
                                       uint32_t link_mask,
                                       uint32_t output_protection_mask) {
        StoredCall call = newCall("OnQueryOutputProtectionStatus", kVersion);
        call.view.args[0] = result;
        call.view.args[1] = link_mask;
        call.view.args[2] = output_protection_mask;
        record(std::move(call));
    }
    // pointer keeps the address, bytes a copy, and args[1] the size even when the pointer is null.
    void OnStorageId(uint32_t version, const uint8_t* storage_id, uint32_t storage_id_size) {
        StoredCall call = newCall("OnStorageId", kVersion);
        call.view.args[0] = version;
        call.view.pointer = storage_id;
        copyBytes(call.bytes, storage_id, storage_id_size);
        call.view.args[1] = storage_id_size;
        record(std::move(call));
    }
    // Recorded first, then fake threads are joined so none calls the host after it is gone.
    void Destroy() {
        record(newCall("Destroy", kVersion));
        // Nothing of ours may call the host once it is going away.
        joinThreads();
        // Pairs with the new in createInstance and must stay the last statement: no member is
        // touched afterwards.
        delete this;
    }

private:
    // Remembers its thread for TimerExpired. The script is read and timerFrom reset in one locked
    // step, so a scripted timer serves only the next Initialize.
    void initialize(bool first, bool second, uint32_t third) {
        initializeThread_ = std::this_thread::get_id();
        StoredCall call = newCall("Initialize", kVersion);
        call.view.args[0] = first;
        call.view.args[1] = second;
        call.view.args[2] = third;
        record(std::move(call));

        Settings now;
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            now = state().settings;
            state().settings.timerFrom = kFakeCdmReplyNever;
        }
        if (now.timerFrom == kFakeCdmReplyInCall) {
            // In-call timer: the host sees SetTimer while Initialize is still running.
            host_->SetTimer(now.timerDelayMs, now.timerContext);
        } else if (now.timerFrom == kFakeCdmReplyFromThread) {
            std::lock_guard<std::mutex> lock(state().mutex);
            // Cleared so a release left over from an earlier timer cannot fire this one early.
            state().timerReleased = false;
            // Captures the host and a settings copy rather than this, and waits until the test
            // calls releaseTimer.
            state().threads.emplace_back([host = host_, now] {
                // The test knows when the host is waiting for its next request.
                {
                    std::unique_lock<std::mutex> lock(state().mutex);
                    state().changed.wait(lock,
                                         [] { return state().timerReleased || state().ending; });
                    // Woken by joinThreads without a release: ends without calling the host.
                    if (!state().timerReleased) {
                        return;
                    }
                }
                // Called after the lock is released.
                host->SetTimer(now.timerDelayMs, now.timerContext);
            });
        }
        if constexpr (std::is_same_v<Host, cdm::Host_11>) {
            // As the real CDM does once initialised; values wider than 32
            // bits, which armhf passes in a register pair.
            reportMetric(cdm::kSdkVersion, 0x0000000A00000B8Bull);
            reportMetric(static_cast<cdm::MetricName>(kFakeCdmUnknownMetric), UINT64_MAX);
        }
    }

    // Recorded before the host call, so the log shows the metric even if the host fails on it.
    void reportMetric(cdm::MetricName name, uint64_t value) {
        StoredCall call = newCall("host.ReportMetrics", kVersion);
        call.view.args[0] = name;
        record(std::move(call));
        host_->ReportMetrics(name, value);
    }

    // A null session id leaves the recorded id empty.
    StoredCall sessionCall(const char* method,
                           uint32_t promise_id,
                           const char* session_id,
                           uint32_t session_id_size) {
        StoredCall call = newCall(method, kVersion);
        call.view.promise_id = promise_id;
        if (session_id != nullptr) {
            call.sessionId.assign(session_id, session_id_size);
        }
        return call;
    }

    void streamCall(const char* method, cdm::StreamType type) {
        StoredCall call = newCall(method, kVersion);
        call.view.args[0] = type;
        record(std::move(call));
    }

    // Version 8 takes two extra trailing arguments for a legacy URL, passed as null and 0.
    void sendMessage(const std::string& session,
                     const std::vector<uint8_t>& body,
                     cdm::MessageType type = cdm::kLicenseRequest) {
        const char* message = reinterpret_cast<const char*>(body.data());
        const auto size = static_cast<uint32_t>(body.size());
        if constexpr (kVersion == 8) {
            host_->OnSessionMessage(session.data(), static_cast<uint32_t>(session.size()), type,
                                    message, size, nullptr, 0);
        } else {
            host_->OnSessionMessage(session.data(), static_cast<uint32_t>(session.size()), type,
                                    message, size);
        }
    }

    // Records codec, profile, format, coded size and extra data, then returns the same scripted
    // status as Decrypt.
    template <typename Config>
    cdm::Status videoConfig(const Config& config, uint32_t scheme) {
        StoredCall call = newCall("InitializeVideoDecoder", kVersion);
        call.view.args[0] = config.codec;
        call.view.args[1] = config.profile;
        call.view.args[2] = config.format;
        call.view.coded_size = config.coded_size;
        call.view.data_pointer = config.extra_data;
        copyBytes(call.bytes, config.extra_data, config.extra_data_size);
        call.view.encryption_scheme = scheme;
        record(std::move(call));
        return settings().status;
    }

    // Counts and rates are cast to 32 bits to fit the args slots.
    template <typename Config>
    cdm::Status audioConfig(const Config& config, uint32_t scheme) {
        StoredCall call = newCall("InitializeAudioDecoder", kVersion);
        call.view.args[0] = config.codec;
        call.view.args[1] = static_cast<uint32_t>(config.channel_count);
        call.view.args[2] = static_cast<uint32_t>(config.bits_per_channel);
        call.view.args[3] = static_cast<uint32_t>(config.samples_per_second);
        call.view.data_pointer = config.extra_data;
        copyBytes(call.bytes, config.extra_data, config.extra_data_size);
        call.view.encryption_scheme = scheme;
        record(std::move(call));
        return settings().status;
    }

    // The buffer is allocated and written before recording, so view.pointer holds the buffer
    // handed to the block. Without allocate the block is left untouched.
    template <typename Input>
    cdm::Status decrypt(const Input& in, cdm::DecryptedBlock* block) {
        StoredCall call = newCall("Decrypt", kVersion);
        captureInput(call, in);
        const Settings now = settings();
        if (now.allocate) {
            cdm::Buffer* out = host_->Allocate(in.data_size + now.extraCapacity);
            call.view.pointer = out;
            if (out != nullptr && now.write) {
                writeOutput(in, out);
            }
            // Handed over even when Allocate returned null.
            block->SetDecryptedBuffer(out);
        }
        record(std::move(call));
        return now.status;
    }

    // Allocates but never writes or passes the buffer on: the output frame is left untouched.
    template <typename Input, typename Output>
    cdm::Status decode(const char* method, const Input& in, Output* /*output*/) {
        StoredCall call = newCall(method, kVersion);
        captureInput(call, in);
        const Settings now = settings();
        if (now.allocate) {
            call.view.pointer = host_->Allocate(in.data_size + now.extraCapacity);
        }
        record(std::move(call));
        return now.status;
    }

    Host* host_;
    std::thread::id initializeThread_;
};

// Converts to Interface* before void*, so the pointer returned is the interface base a caller
// casts back to.
template <typename Interface>
void* createInstance(void* host) {
    using Host = typename Interface::Host;
    Interface* instance = new FakeInstance<Interface>(static_cast<Host*>(host));
    return instance;
}

// Version 0 marks module-level calls apart from instance calls.
void recordModuleCall(const char* method) {
    record(newCall(method, 0));
}

// Control ------------------------------------------------------------------

void reset() {
    // Joins first so no thread records into, or reads, the state while it is cleared. Pointers
    // from call() become invalid here.
    joinThreads();
    std::lock_guard<std::mutex> lock(state().mutex);
    state().calls.clear();
    state().settings = Settings{};
    state().sessions = 0;
    state().timerReleased = false;
}

// Sets the flag under the lock and notifies after, so a timer thread cannot miss it.
void releaseTimer() {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().timerReleased = true;
    }
    state().changed.notify_all();
}

// Counts every matching call since the last reset, not only new ones. Example: asking for 2
// "Decrypt" with one logged waits for one more; it returns false if the timeout passes first.
bool waitForCalls(const char* method, uint32_t count, uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(state().mutex);
    return state().changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        uint32_t seen = 0;
        for (const StoredCall& call : state().calls) {
            seen += std::strcmp(call.view.method, method) == 0 ? 1 : 0;
        }
        return seen >= count;
    });
}

// Consumed by the next Initialize only, which resets timerFrom to never.
void setTimerOnInitialize(int from, int64_t delay_ms, void* context) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().settings.timerFrom = from;
    state().settings.timerDelayMs = delay_ms;
    state().settings.timerContext = context;
}

// Versions below 0 or above 31 are refused whatever the mask.
void acceptVersions(uint32_t mask) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().settings.acceptedVersions = mask;
}

// The body is cleared first, so a null body gives an empty message rather than the previous one.
void replyToSessionRequest(int reply, const uint8_t* body, uint32_t body_size) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().settings.reply = reply;
    state().settings.body.clear();
    copyBytes(state().settings.body, body, body_size);
}

// Copies the key ids and repoints each key's key_id at the copy, so the caller's buffers may go
// away. A count of 0 empties both, and UpdateSession then reports no key change.
void reportKeysOnUpdate(const cdm::KeyInformation* keys, uint32_t count) {
    std::lock_guard<std::mutex> lock(state().mutex);
    Settings& settings = state().settings;
    settings.keyIds.assign(count, {});
    settings.keys.assign(keys, keys + count);
    for (uint32_t i = 0; i < count; ++i) {
        copyBytes(settings.keyIds[i], keys[i].key_id, keys[i].key_id_size);
        settings.keys[i].key_id = settings.keyIds[i].data();
    }
}

// Stays on until reset; there is no call to turn it off.
void renewOnUpdate(double expiry) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().settings.renewOnUpdate = true;
    state().settings.expiry = expiry;
}

// Takes a FakeCdmReply; values other than in-call, rejected or from-thread leave the promise open.
void settleUpdate(int reply) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().settings.updateReply = reply;
}

void reportCloseInCall(bool report) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().settings.closeInCall = report;
}

// The status also answers decoder initialisation and decoding, not only Decrypt.
void scriptDecrypt(uint32_t status, bool allocate, uint32_t extra_capacity, bool write) {
    std::lock_guard<std::mutex> lock(state().mutex);
    Settings& settings = state().settings;
    settings.status = static_cast<cdm::Status>(status);
    settings.allocate = allocate;
    settings.extraCapacity = extra_capacity;
    settings.write = write;
}

uint32_t callCount() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return static_cast<uint32_t>(state().calls.size());
}

// An index past the end gives null.
const FakeCdmCall* call(uint32_t index) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return index < state().calls.size() ? &state().calls[index].view : nullptr;
}

// Positional aggregate initialisation: the order must follow FakeCdmControl's fields.
const FakeCdmControl kControl = {reset,
                                 acceptVersions,
                                 replyToSessionRequest,
                                 reportKeysOnUpdate,
                                 reportCloseInCall,
                                 scriptDecrypt,
                                 joinThreads,
                                 callCount,
                                 call,
                                 setTimerOnInitialize,
                                 renewOnUpdate,
                                 settleUpdate,
                                 releaseTimer,
                                 waitForCalls};

}  // namespace

extern "C" {

#ifdef FAKECDM_INITIALIZE
// Records only; there is no module state to set up.
CDM_EXPORT void InitializeCdmModule() {
    recordModuleCall("InitializeCdmModule");
}
#endif

#ifdef FAKECDM_INITIALIZE_4
CDM_EXPORT void InitializeCdmModule_4() {
    recordModuleCall("InitializeCdmModule_4");
}
#endif

CDM_EXPORT void DeinitializeCdmModule() {
    recordModuleCall("DeinitializeCdmModule");
}

#ifdef FAKECDM_CREATE
// Always recorded, even when refused. args[0] holds the version, bytes the key system, pointer the
// host returned.
CDM_EXPORT void* CreateCdmInstance(int cdm_interface_version,
                                   const char* key_system,
                                   uint32_t key_system_size,
                                   GetCdmHostFunc get_cdm_host_func,
                                   void* user_data) {
    StoredCall call = newCall("CreateCdmInstance", 0);
    call.view.args[0] = static_cast<uint32_t>(cdm_interface_version);
    copyBytes(call.bytes, key_system, key_system_size);
    void* instance = nullptr;
    // The range is checked before the shift, since shifting a 32-bit value by 32 or more is
    // undefined. Example: version 10 with the default mask is accepted; 12 is refused and the host
    // function is never called.
    const bool accepted = cdm_interface_version >= 0 && cdm_interface_version < 32 &&
                          (settings().acceptedVersions >> cdm_interface_version & 1) != 0;
    if (accepted) {
        // As a real CDM does: no host for the version, no instance.
        void* host = get_cdm_host_func(cdm_interface_version, user_data);
        call.view.pointer = host;
        if (host != nullptr) {
            // An accepted version outside 8–11 still asks for a host but gets no instance.
            switch (cdm_interface_version) {
                case 8:
                    instance = createInstance<cdm::ContentDecryptionModule_8>(host);
                    break;
                case 9:
                    instance = createInstance<cdm::ContentDecryptionModule_9>(host);
                    break;
                case 10:
                    instance = createInstance<cdm::ContentDecryptionModule_10>(host);
                    break;
                case 11:
                    instance = createInstance<cdm::ContentDecryptionModule_11>(host);
                    break;
            }
        }
    }
    // Recorded after the host lookup so the view holds the host pointer.
    record(std::move(call));
    return instance;
}
#endif

// Points at a namespace-scope table that lives as long as the library stays loaded.
CDM_EXPORT const FakeCdmControl* FakeCdmGetControl() {
    return &kControl;
}

}  // extern "C"
