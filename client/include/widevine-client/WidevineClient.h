#pragma once

// The C++ client library of widevined: what a media player links to have
// encrypted media decrypted and decoded by the daemon. Self-contained: it
// pulls in only the standard library. See widevine_client.h for C.
//
// Formats
// - Call order: connect(), hello() (optional, recommended), initCdm(), then
//   per key id initDecrypter() → the license server → license(), then
//   initVideoDecoder() and the sample calls. Without hello(), license() and
//   initVideoDecoder() get no reply: a refused license shows as a key that
//   checkKeys() finds unusable, a refused video configuration as
//   decodeVideo() timing out. After hello() both are answered, and a sample
//   or frame the CDM refused says why (kNoKey for a missing or expired key).
// - Init data (initDecrypter's pssh): a whole 'pssh' box, or its data alone
//   (the daemon wraps data in a Widevine box). A file without one:
//   widevinePsshData(keyId).
// - Video: H.264 (kCodecH264) or VP9 (kCodecVp9).
//   H.264 extra data: the SPS and PPS in Annex B form (each behind
//   00 00 00 01) or the avcC record as MP4 stores it (it is converted).
//   Frames in the MP4 form (4-byte lengths before each NAL unit) or Annex B;
//   the daemon puts the parameter sets in front of key frames.
//   VP9 extra data: the payload of the MP4 'vpcC' box (the 12 bytes or more
//   after its box header: version 1, flags, profile, level, ...), which
//   names the profile the CDM is configured for; empty for profile 0.
//   Frames as stored, a superframe whole, sent unchanged; an encrypted
//   frame's subsamples as the file gives them.
// - Timestamps: pts in 90 kHz ticks; a FrameReport gives microseconds
//   (Picture::pts90k converts back).
// - IVs: 8 or 16 bytes ('cenc' AES-CTR); 8-byte IVs are zero-padded.
//   'cbcs', clear samples and samples under a key id of their own go with an
//   Encryption, after hello() with a daemon of revision 2.
// - Subsamples: each run is clear bytes, then encrypted bytes. A sample with
//   no table is encrypted whole (audio) or clear whole (video); to send a
//   clear video frame, give one run of all clear bytes and any IV.
// - Pictures: I420 at the start of the video output region: Y rows of
//   yStride bytes, then U and V rows of yStride / 2 bytes, each plane right
//   after the last; only width × height (chroma rounded up) is picture. Use
//   pictureInRegion() (Picture.h) rather than computing it.
//
// Threads: every call of one WidevineClient may come from any thread. Calls
// are serialised on the one connection (the daemon serves one request at a
// time); a call waits while another thread's call has its request out. The
// message handler runs inside a sample call, on that call's thread.
//
// Measuring: with WIDEVINE_CLIENT_STATS=FILE in the environment when a client
// is made, it appends to FILE, when destroyed, the count and times of its
// requests by kind, and how long its calls waited for another thread's
// (widevine_client.h, README).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifndef WIDEVINE_CLIENT_API
// What the shared library exports; everything else in it stays hidden.
#define WIDEVINE_CLIENT_API __attribute__((visibility("default")))
#endif

namespace widevine {

enum class ClientError {
    kNone,
    kNotConnected,  // no connection or regions yet
    kRegion,        // a region is missing, of the wrong size, or cannot be mapped
    kTimeout,       // the daemon answered nothing in time
    kDisconnected,  // the daemon closed the connection, or the socket failed
    kRefused,       // the daemon answered with status 0
    kProtocol,      // the reply is malformed
    kTooLarge,      // the input does not fit its region or its field
    kNoKey,         // after hello(): the CDM has no usable key; it may have expired
    kUnsupported,   // the daemon or its CDM cannot be told this: a scheme, a key id
};

// Why the CDM gave no sample or picture, after hello(): its cdm::Status.
enum class CdmStatus : uint8_t {
    kSuccess = 0,
    kNeedMoreData = 1,         // no picture yet; none left at the end of a stream
    kNoKey = 2,                // the key is missing or has expired
    kInitializationError = 3,  // no video decoder
    kDecryptError = 4,         // also: a sample whose bounds or table the daemon refused
    kDecodeError = 5,
    kDeferredInitialization = 6,
    kSchemeRefused = 7,  // the daemon's: the CDM's interface (8 or 9) has no 'cbcs'
};

struct Unit {};

// Why a Result holds no value, apart from the value's type: a failed result
// passes on as one of another type with `return result.failure();`.
struct Failure {
    ClientError error = ClientError::kNone;
    std::string message;
};

// A value or the reason there is none.
template <typename T = Unit>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(ClientError error, std::string message) : error_(error), message_(std::move(message)) {}
    Result(Failure failure) : error_(failure.error), message_(std::move(failure.message)) {}

    bool ok() const { return error_ == ClientError::kNone; }
    ClientError error() const { return error_; }
    const std::string& message() const { return message_; }
    // Only for a result that is not ok(): its error, and its message behind `prefix`.
    Failure failure(const std::string& prefix = std::string()) const {
        return {error_, prefix + message_};
    }
    const T& value() const { return *value_; }
    T& value() { return *value_; }

private:
    std::optional<T> value_;
    ClientError error_ = ClientError::kNone;
    std::string message_;
};

// One run of a sample: clear bytes, then encrypted bytes.
struct Subsample {
    uint32_t clearBytes = 0;
    uint32_t cryptoBytes = 0;
};

// How a sample is protected, for the calls that take one. The default,
// 'cenc' under the call's key id (the video decoder's for frames), is what
// the calls without one assume. Anything else needs a daemon that agreed on
// it in hello() (DaemonInfo::revision 2 or later); otherwise kUnsupported.
struct Encryption {
    enum class Scheme : uint8_t {
        kClear = 0,  // not encrypted: needs no key, so it goes before the license is in
        kCenc = 1,   // AES-CTR
        kCbcs = 2,   // AES-CBC with a pattern; a 16-byte IV, usually the track's constant one
    };
    Scheme scheme = Scheme::kCenc;
    // 'cbcs': so many 16-byte blocks encrypted, then so many clear, through
    // each subsample's encrypted bytes, the IV starting again at each; 0:0
    // encrypts every whole block (audio). Video is usually 1:9.
    uint8_t cryptBlocks = 0;
    uint8_t skipBlocks = 0;
    // The key id the sample is under, when not the call's; empty: the call's.
    std::vector<uint8_t> keyId;
};

// Describes the picture the daemon left at the start of the video output region.
struct FrameReport {
    uint32_t size = 0;
    int64_t timestampUs = 0;
    uint32_t yStride = 0;
    int32_t width = 0;
    int32_t height = 0;
};

struct KeyStatus {
    std::vector<uint8_t> kid;
    bool usable = false;
};

// One sample of decryptRawData; `data` is decrypted in place.
struct RawPacket {
    std::vector<uint8_t> data;
    uint64_t pts = 0;
    std::vector<uint8_t> iv;
    std::vector<Subsample> subsamples;
};

struct PacketResult {
    bool ok = false;
    uint32_t size = 0;
    uint64_t pts = 0;
    // For the packet that failed, after hello(): the CDM's reason.
    std::optional<CdmStatus> why;
};

// What a daemon that knows Hello says about itself.
struct DaemonInfo {
    uint16_t revision = 0;
    uint8_t cdmInterface = 0;  // 0 before initCdm
    std::string cdmVersion;    // empty before initCdm
};

// A CDM session message after a decrypter's first challenge, for the
// license server: a renewal above all.
struct SessionMessage {
    enum Type : uint8_t { kRequest = 0, kRenewal = 1, kRelease = 2, kIndividualization = 3 };

    std::vector<uint8_t> kid;  // the decrypter's default key id
    uint8_t type = kRequest;
    std::vector<uint8_t> body;
};

// Takes a session message to the license server; the server's answer, or
// none when there is nothing to hand in.
using MessageHandler = std::function<std::optional<std::vector<uint8_t>>(const SessionMessage&)>;

// What KeyStatus reports for a decrypter's keys.
struct KeyReport {
    std::vector<uint8_t> kid;
    uint8_t status = 0;  // cdm::KeyStatus: 0 usable, 1 internal error, 2 expired, ...
    uint32_t systemCode = 0;
};
struct KeyStatusReport {
    uint64_t expiryMs = 0;  // since the epoch; 0 for none
    std::vector<KeyReport> keys;
};

struct ClientOptions {
    std::string videoInputName = "/wvVideoInput";
    std::string videoOutputName = "/wvVideoOutput";
    std::string audioBufferName = "/wvAudioBuffer";
    std::chrono::milliseconds replyTimeout{5000};
    // How long connect() waits for the daemon's first answer: under socket
    // activation the daemon starts only when the player connects.
    std::chrono::milliseconds connectTimeout{10000};
    // The daemon may wait up to 10 s for the CDM's challenge.
    std::chrono::milliseconds initDecrypterTimeout{15000};
    // After hello(), the daemon waits up to 5 s for the CDM to take a license.
    std::chrono::milliseconds licenseTimeout{10000};
    // How often, at most, the sample calls look for session messages when a
    // message handler is set; renewals come seconds apart.
    std::chrono::milliseconds messagePollInterval{250};
};

// One recovery from a daemon that crashed or hung, for the application.
struct RecoveryReport {
    std::string cause;  // why the connection was given up
    // From the start of the call that found the daemon gone to its answer
    // from the new one.
    std::chrono::microseconds stall{0};
    // The parts: connecting until the new daemon answered (under socket
    // activation, its start), Hello and InitCdm, the decrypters reopened and
    // licensed again, InitVideoDecoder, and the frames since the key frame
    // decoded again.
    std::chrono::microseconds reconnect{0};
    std::chrono::microseconds bringUp{0};
    std::chrono::microseconds licenses{0};
    std::chrono::microseconds decoder{0};
    std::chrono::microseconds replay{0};
    size_t replayedFrames = 0;
    size_t replayedBytes = 0;
    // Pictures the replay gave again, which had been handed out already.
    size_t droppedPictures = 0;
    // Pictures the replay gave that the old decoder had not handed out yet:
    // a decoder given the same frames gives the same pictures, so this stays
    // 0 unless the CDM's decoder does not; such a picture is lost.
    size_t lostPictures = 0;
    // False when the frames since the key frame outgrew
    // RecoveryOptions::maxReplayBytes: pictures up to the next key frame are
    // lost.
    bool replayComplete = true;
    // Daemons it took: more than one when a new one failed too.
    unsigned attempts = 0;
};

// A fresh license for a reopened decrypter: the new session's challenge to
// the license server, its answer back. An old license is never replayed: a
// server binds a license to the challenge it answers.
using LicenseSource =
    std::function<Result<std::vector<uint8_t>>(const std::vector<uint8_t>& kid,
                                               const std::vector<uint8_t>& challenge)>;

// How a client comes back from a daemon that crashed or hung (its CDM, most
// likely): when a call finds the connection closed or gets no reply in
// time, the client connects again (socket activation starts a new daemon),
// maps the new regions where the old ones were (pointers stay valid),
// replays Hello and InitCdm, reopens each decrypter with its init data and
// licenses it again, configures the video decoder again, decodes again the
// frames since the last key frame (dropping the pictures handed out
// already), then sends the call again. Only a connection made with
// connect() can be made again.
struct RecoveryOptions {
    // Licenses for the reopened decrypters; without one, the message handler
    // is asked with a kRequest message; without either, a decrypter that had
    // a license fails the recovery.
    LicenseSource license;
    // Told after each recovery, on the thread of the call that needed it,
    // inside that call.
    std::function<void(const RecoveryReport&)> recovered;
    // More daemons than this within `window` and the client gives up: the
    // call fails, kDisconnected, saying so. A window of zero counts every
    // recovery of the client's life; no recoveries at all with 0 here.
    unsigned maxRecoveries = 3;
    std::chrono::milliseconds window{60000};
    // Without socket activation nothing may be listening for a while.
    std::chrono::milliseconds reconnectWindow{10000};
    // The frames kept since the last key frame, at most: 1080p H.264 at
    // 5 Mbit/s with a 2-second group takes about 1.3 MB.
    size_t maxReplayBytes = size_t{32} << 20;
};

// What a media player embeds to talk to widevined: one typed call per
// command, each blocking until its reply arrives or the timeout ends.
class WIDEVINE_CLIENT_API WidevineClient {
public:
    static constexpr uint8_t kCodecH264 = 2;
    static constexpr uint8_t kCodecVp9 = 3;
    // A batch of decryptRawData() holds the daemon about 5 ms a packet (the
    // CDM's pause per call): larger batches are split into calls of at most
    // this many packets, so that no call keeps video waiting for much longer
    // than a frame.
    static constexpr size_t kMaxPacketsPerCall = 8;

    WidevineClient();
    ~WidevineClient();
    WidevineClient(WidevineClient&&) noexcept;
    WidevineClient& operator=(WidevineClient&&) noexcept;

    // The daemon's socket is /var/run/widevine_socket. Waits for the daemon
    // to answer a first request (an empty CheckKeys) before it opens the
    // regions: a daemon started by socket activation creates them only then.
    static Result<WidevineClient> connect(const std::string& socketPath = kDefaultSocketPath,
                                          ClientOptions options = {});
    // Takes ownership of `fd`, a connected SOCK_SEQPACKET socket, also on
    // failure; otherwise as connect().
    static Result<WidevineClient> adopt(int fd, ClientOptions options = {});
    static constexpr const char* kDefaultSocketPath = "/var/run/widevine_socket";

    bool connected() const;

    // Turns recovery on (RecoveryOptions), or off with nullopt, the default.
    // Set it right after connect(): what the daemon was told before is not
    // replayed.
    void setRecovery(std::optional<RecoveryOptions> options);

    // Asks for what the daemon offers beyond the original protocol: CDM
    // timers, session messages for renewal, answers to license() and
    // initVideoDecoder(), and why a sample or frame failed. None, and
    // nothing changes, when the daemon predates it. Before or after initCdm.
    Result<std::optional<DaemonInfo>> hello();
    bool saidHello() const;

    // After hello(): the oldest queued session message, if any.
    Result<std::optional<SessionMessage>> nextMessage();
    // After hello(), the sample calls hand every queued session message to
    // `handler` between samples and give its answer back with license(). A
    // call that finds messages fails when the answer is refused.
    void setMessageHandler(MessageHandler handler);
    // Does now what the sample calls do between samples.
    Result<> pollMessages();
    // After hello(): the decrypter's keys as the CDM last reported them;
    // none without a decrypter for this default key id.
    Result<std::optional<KeyStatusReport>> keyStatus(const std::vector<uint8_t>& kid);

    Result<> initCdm();
    // Returns the license challenge, for the license server.
    Result<std::vector<uint8_t>> initDecrypter(const std::vector<uint8_t>& kid,
                                               const std::vector<uint8_t>& pssh);
    // Also a renewal's answer. After hello(), kRefused when the CDM did not
    // take it; before, the daemon never answers and checkKeys tells.
    Result<> license(const std::vector<uint8_t>& kid, const std::vector<uint8_t>& license);
    Result<std::vector<KeyStatus>> checkKeys(const std::vector<std::vector<uint8_t>>& kids);
    // After hello(), kRefused when the CDM did not take the configuration;
    // before, the daemon never answers and a failure shows when decodeVideo
    // gets no reply.
    Result<> initVideoDecoder(uint8_t codec,
                              uint16_t width,
                              uint16_t height,
                              const std::vector<uint8_t>& extraData,
                              const std::vector<uint8_t>& kid);
    // Copies `frame` into the video input region, then decodes it. Without a
    // frame ready the result holds no report. After hello(), a frame the CDM
    // could not decrypt or decode is an error: kNoKey, or kRefused.
    Result<std::optional<FrameReport>> decodeVideo(const std::vector<uint8_t>& frame,
                                                   uint64_t pts,
                                                   const std::vector<uint8_t>& iv,
                                                   const std::vector<Subsample>& subsamples);
    // The same for a frame that is not 'cenc' under the decoder's key id.
    Result<std::optional<FrameReport>> decodeVideo(const std::vector<uint8_t>& frame,
                                                   uint64_t pts,
                                                   const std::vector<uint8_t>& iv,
                                                   const std::vector<Subsample>& subsamples,
                                                   const Encryption& encryption);
    // For a frame already written to videoInput().
    Result<std::optional<FrameReport>> decodeVideoInPlace(uint32_t frameSize,
                                                          uint64_t pts,
                                                          const std::vector<uint8_t>& iv,
                                                          const std::vector<Subsample>& subsamples);
    Result<std::optional<FrameReport>> decodeVideoInPlace(uint32_t frameSize,
                                                          uint64_t pts,
                                                          const std::vector<uint8_t>& iv,
                                                          const std::vector<Subsample>& subsamples,
                                                          const Encryption& encryption);
    // At the end of a stream, until it gives no picture.
    Result<std::optional<FrameReport>> drainVideo();
    // On a flush or seek: drops the pictures the decoder holds.
    Result<> resetVideoDecoder();
    // Decrypts `data` in place through the audio buffer region. After
    // hello(), a missing or expired key is kNoKey.
    Result<> decryptSample(const std::vector<uint8_t>& kid,
                           std::vector<uint8_t>& data,
                           uint64_t pts,
                           const std::vector<uint8_t>& iv,
                           const std::vector<Subsample>& subsamples);
    Result<> decryptSample(const std::vector<uint8_t>& kid,
                           std::vector<uint8_t>& data,
                           uint64_t pts,
                           const std::vector<uint8_t>& iv,
                           const std::vector<Subsample>& subsamples,
                           const Encryption& encryption);
    // Decrypts each packet in place up to the first failure; later packets
    // stay as they were. One result per packet the daemon reported on. The
    // packets go in calls as packetsInCall() counts them.
    Result<std::vector<PacketResult>> decryptRawData(const std::vector<uint8_t>& kid,
                                                     std::vector<RawPacket>& packets);
    // The same with one Encryption per packet.
    Result<std::vector<PacketResult>> decryptRawData(const std::vector<uint8_t>& kid,
                                                     std::vector<RawPacket>& packets,
                                                     const std::vector<Encryption>& encryptions);
    // How many of `packets`, from `first`, decryptRawData() sends in one
    // call: at most kMaxPacketsPerCall, together within the audio buffer
    // region and one request (153600 bytes, each packet's IV and subsample
    // table included). A packet too large alone goes alone, and fails. A
    // player that batches audio queues packets until this says a call is full.
    static size_t packetsInCall(const std::vector<uint8_t>& kid,
                                const std::vector<RawPacket>& packets,
                                size_t first = 0);
    // With one Encryption per packet, as the overload above sends them.
    static size_t packetsInCall(const std::vector<uint8_t>& kid,
                                const std::vector<RawPacket>& packets,
                                const std::vector<Encryption>& encryptions,
                                size_t first = 0);

    // The regions, for players that write input or read pictures directly.
    // The picture of a report is valid until the next video call.
    uint8_t* videoInput() const;
    const uint8_t* videoOutput() const;
    size_t videoOutputSize() const;

private:
    struct Impl;
    explicit WidevineClient(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

}  // namespace widevine
