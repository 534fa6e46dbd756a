#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "WidevineClient.h"
#include "client/src/SharedRegion.h"
#include "protocol/FrameReply.h"
#include "protocol/Protocol.h"
#include "protocol/UniqueFd.h"

namespace widevine {

// One connection to widevined and its regions: one typed call per command,
// each blocking until its reply or a timeout. Not thread-safe; the public
// WidevineClient serialises the calls.
class ClientConnection {
public:
    ClientConnection() = default;
    ClientConnection(ClientConnection&&) = default;
    ClientConnection& operator=(ClientConnection&&) = default;

    static Result<ClientConnection> connect(const std::string& socketPath,
                                            ClientOptions options = {});
    // Takes ownership of `fd`, a connected SOCK_SEQPACKET socket, also on
    // failure. Like connect(), it waits for the daemon to answer a first
    // request (an empty CheckKeys) before it opens the regions: a daemon
    // started by socket activation creates them only then.
    static Result<ClientConnection> adopt(int fd, ClientOptions options = {});

    bool connected() const { return socket_.valid(); }

    // Asks for what the daemon offers beyond the original protocol: CDM
    // timers, session messages for renewal, answers to license() and
    // initVideoDecoder(), and why a sample or frame failed. None, and
    // nothing changes, when the daemon predates it. Before or after initCdm.
    Result<std::optional<DaemonInfo>> hello();
    bool saidHello() const { return saidHello_; }

    // After hello(): the oldest queued session message, if any.
    Result<std::optional<SessionMessage>> nextMessage();
    // After hello(), the sample calls hand every queued session message to
    // `handler` between samples and give its answer back with license(). A
    // call that finds messages fails when the answer is refused.
    void setMessageHandler(MessageHandler handler) { messageHandler_ = std::move(handler); }
    // Does now what the sample calls do between samples.
    Result<> pollMessages();
    // After hello(): the decrypter's keys as the CDM last reported them;
    // none without a decrypter for this default key id.
    Result<std::optional<KeyStatusReport>> keyStatus(const std::vector<uint8_t>& kid);

    Result<> initCdm();
    // Returns the license challenge.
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
    // For a frame already written to videoInput().
    Result<std::optional<FrameReport>> decodeVideoInPlace(uint32_t frameSize,
                                                          uint64_t pts,
                                                          const std::vector<uint8_t>& iv,
                                                          const std::vector<Subsample>& subsamples);
    Result<std::optional<FrameReport>> drainVideo();
    Result<> resetVideoDecoder();
    // Decrypts `data` in place through the audio buffer region. After
    // hello(), a missing or expired key is kNoKey.
    Result<> decryptSample(const std::vector<uint8_t>& kid,
                           std::vector<uint8_t>& data,
                           uint64_t pts,
                           const std::vector<uint8_t>& iv,
                           const std::vector<Subsample>& subsamples);
    // Decrypts each packet in place up to the first failure; later packets
    // stay as they were. One result per packet the daemon reported on.
    Result<std::vector<PacketResult>> decryptRawData(const std::vector<uint8_t>& kid,
                                                     std::vector<RawPacket>& packets);

    // The regions, for players that write input or read pictures directly.
    uint8_t* videoInput() const { return videoInput_.data(); }
    const uint8_t* videoOutput() const { return videoOutput_.data(); }
    size_t videoOutputSize() const { return videoOutput_.size(); }

private:
    using Reply = std::vector<uint8_t>;

    Result<> checkReady() const;
    uint16_t nextRequestId();
    Result<> send(const std::vector<uint8_t>& request);
    // Waits for the reply carrying `requestId`, or `otherId`; replies to
    // earlier requests that arrive late are dropped.
    Result<Reply> awaitReply(uint16_t requestId, std::chrono::milliseconds timeout);
    Result<Reply> awaitReply(uint16_t requestId,
                             uint16_t otherId,
                             std::chrono::milliseconds timeout);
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
    Result<> post(const Request& request, const char* tooLarge);
    Result<std::optional<FrameReport>> frameReply(Result<wire::FrameReply> reply);
    // Runs the message handler when one is set and the poll interval has passed.
    Result<> pollMessagesIfDue();

    UniqueFd socket_;
    SharedRegion videoInput_;
    SharedRegion videoOutput_;
    SharedRegion audioBuffer_;
    ClientOptions options_;
    uint16_t lastRequestId_ = 0;
    Reply receiveBuffer_;
    bool saidHello_ = false;
    MessageHandler messageHandler_;
    std::chrono::steady_clock::time_point lastMessagePoll_{};
};

}  // namespace widevine
