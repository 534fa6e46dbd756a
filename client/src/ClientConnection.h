#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "WidevineClient.h"
#include "client/src/CallStats.h"
#include "client/src/SessionJournal.h"
#include "client/src/SharedRegion.h"
#include "client/src/Span.h"
#include "protocol/FrameReply.h"
#include "protocol/Protocol.h"
#include "protocol/SampleEncryption.h"
#include "protocol/SampleFields.h"
#include "protocol/UniqueFd.h"

namespace widevine {

// Whether a call's error means the daemon is gone or stuck: the connection
// closed, or no reply in time.
inline bool lostDaemon(ClientError error) {
    return error == ClientError::kDisconnected || error == ClientError::kTimeout;
}

// One packet of a DecryptRawData call, over the caller's buffers; `data` is
// decrypted in place.
struct PacketView {
    Span<uint8_t> data;
    uint64_t pts = 0;
    ByteView iv;
    Span<const Subsample> subsamples;
};

// One connection to widevined and its regions, behind the public
// WidevineClient and the C handle: each public call has its namesake here,
// and WidevineClient.h holds their contract. The calls borrow the caller's
// bytes (Span.h). Not thread-safe; SharedConnection serialises the calls.
class ClientConnection {
public:
    ClientConnection() = default;
    ClientConnection(ClientConnection&&) = default;
    ClientConnection& operator=(ClientConnection&&) = default;

    static Result<ClientConnection> connect(const std::string& socketPath,
                                            ClientOptions options = {});
    static Result<ClientConnection> adopt(int fd, ClientOptions options = {});

    bool connected() const { return socket_.valid(); }
    // With recovery on: where the calls note what a new daemon must be told
    // again (the owner's); none while a recovery replays.
    void setJournal(SessionJournal* journal) { journal_ = journal; }
    // Drops the socket and connects again to the path connect() used,
    // retrying while nothing listens there for up to `window`; maps the new
    // daemon's regions where the old ones were. The new daemon has been told
    // nothing: not even Hello.
    Result<> reconnect(std::chrono::milliseconds window);
    const MessageHandler& messageHandler() const { return messageHandler_; }
    // After a recovery that failed: later calls fail at once, not connected,
    // instead of meeting a daemon left half brought up.
    void disconnect() { socket_.reset(); }
    // A recovery's: decodes a frame as the journal kept it.
    Result<std::optional<FrameReport>> decodeAgain(const SessionJournal::Frame& frame);
    // A recovery's: puts the frame that was in flight back into the video
    // input region, for the in-place call that sends it again.
    void restoreInput(ByteView frame);
    // Where the requests are counted, when stats are on; the owner's.
    void setStats(CallStats* stats) { stats_ = stats; }

    Result<std::optional<DaemonInfo>> hello();
    bool saidHello() const { return saidHello_; }
    uint16_t revision() const { return revision_; }
    Result<std::optional<SessionMessage>> nextMessage();
    void setMessageHandler(MessageHandler handler) { messageHandler_ = std::move(handler); }
    Result<> pollMessages();
    Result<std::optional<KeyStatusReport>> keyStatus(ByteView kid);

    Result<> initCdm();
    Result<std::vector<uint8_t>> initDecrypter(ByteView kid, ByteView pssh);
    Result<> license(ByteView kid, ByteView license);
    Result<std::vector<KeyStatus>> checkKeys(Span<const ByteView> kids);
    Result<> initVideoDecoder(uint8_t codec,
                              uint16_t width,
                              uint16_t height,
                              ByteView extraData,
                              ByteView kid);
    Result<std::optional<FrameReport>> decodeVideo(ByteView frame,
                                                   uint64_t pts,
                                                   ByteView iv,
                                                   Span<const Subsample> subsamples,
                                                   const Encryption& encryption);
    Result<std::optional<FrameReport>> decodeVideoInPlace(uint32_t frameSize,
                                                          uint64_t pts,
                                                          ByteView iv,
                                                          Span<const Subsample> subsamples,
                                                          const Encryption& encryption);
    Result<std::optional<FrameReport>> drainVideo();
    Result<> resetVideoDecoder();
    Result<> decryptSample(ByteView kid,
                           Span<uint8_t> data,
                           uint64_t pts,
                           ByteView iv,
                           Span<const Subsample> subsamples,
                           const Encryption& encryption);
    // One call: SharedConnection splits longer batches. No encryptions, or
    // one per packet.
    Result<std::vector<PacketResult>> decryptRawData(ByteView kid,
                                                     Span<const PacketView> packets,
                                                     Span<const Encryption> encryptions);

    uint8_t* videoInput() const { return videoInput_.data(); }
    const uint8_t* videoOutput() const { return videoOutput_.data(); }
    size_t videoOutputSize() const { return videoOutput_.size(); }

private:
    using Reply = std::vector<uint8_t>;

    Result<> checkReady() const;
    uint16_t nextRequestId();
    // The request under the next id, which it takes only when the request can
    // go out; the encoder decides what fits the fields.
    template <typename Request>
    Result<Bytes> encode(const Request& request, const char* name);
    Result<> send(const std::vector<uint8_t>& request);
    // Waits for the reply carrying `requestId`, or `otherId`; replies to
    // earlier requests that arrive late are dropped.
    Result<Reply> awaitReply(uint16_t requestId, std::chrono::milliseconds timeout);
    Result<Reply> awaitReply(uint16_t requestId,
                             uint16_t otherId,
                             std::chrono::milliseconds timeout);
    // Hello, then the probe that tells an older daemon, and their replies.
    Result<std::optional<DaemonInfo>> helloExchange(uint16_t helloId, uint16_t probeId);
    Result<Reply> exchange(const std::vector<uint8_t>& request,
                           uint16_t requestId,
                           std::chrono::milliseconds timeout,
                           const char* silence);
    // Sends a request and decodes its reply; `silence` says what no reply means.
    template <typename Reply, typename Request>
    Result<Reply> call(const Request& request,
                       const char* name,
                       std::chrono::milliseconds timeout,
                       const char* silence);
    // Sends a request that is never answered.
    template <typename Request>
    Result<> post(const Request& request, const char* name);
    // The list the request carries for `count` samples' encryptions (none
    // when `first` is null); kUnsupported when it cannot go to this daemon.
    Result<wire::SampleEncryptions> encryptions(const Encryption* first, size_t count) const;
    // Decodes the frame in the video input region.
    Result<std::optional<FrameReport>> decodeInput(wire::SampleFields frame,
                                                   wire::SampleEncryptions list);
    Result<std::optional<FrameReport>> frameReply(Result<wire::FrameReply> reply);
    // Runs the message handler when one is set and the poll interval has passed.
    Result<> pollMessagesIfDue();

    // The daemon's first answer, then the regions it made.
    Result<> greet();
    Result<> openRegions();
    // A picture the journal knows was handed out before a recovery; any
    // other is noted as handed out now.
    bool handedOutBefore(const std::optional<FrameReport>& picture);

    std::string socketPath_;  // empty for an adopted socket
    SessionJournal* journal_ = nullptr;
    UniqueFd socket_;
    SharedRegion videoInput_;
    SharedRegion videoOutput_;
    SharedRegion audioBuffer_;
    ClientOptions options_;
    uint16_t lastRequestId_ = 0;
    Reply receiveBuffer_;
    bool saidHello_ = false;
    uint16_t revision_ = 0;  // agreed in Hello
    MessageHandler messageHandler_;
    std::chrono::steady_clock::time_point lastMessagePoll_{};
    CallStats* stats_ = nullptr;
};

}  // namespace widevine
