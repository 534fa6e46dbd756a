/*
 * Talks to a daemon that hosts a CDM over a Unix seqpacket socket. Each request gets a fresh
 * 16-bit id, goes out as one packet, and is matched to its reply by that id. Sample and frame
 * bytes travel through three shared memory regions (video input, video output, audio buffer),
 * which connect and adopt map after an empty CheckKeys shows that a daemon is serving. hello()
 * learns the protocol revision. Once it succeeds, License and InitVideoDecoder wait for a status
 * reply instead of being posted, and empty replies carry a CDM reason. An optional journal records
 * decrypters, licenses, video setup and frames, and drops pictures it has already seen delivered.
 * Optional stats time each exchange.
 */
#include "client/src/ClientConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "protocol/AvcDecoderConfig.h"
#include "protocol/ByteReader.h"
#include "protocol/CheckKeys.h"
#include "protocol/DecodeVideo.h"
#include "protocol/DecryptRawData.h"
#include "protocol/DecryptSample.h"
#include "protocol/DrainVideo.h"
#include "protocol/Hello.h"
#include "protocol/InitCdm.h"
#include "protocol/InitDecrypter.h"
#include "protocol/InitVideoDecoder.h"
#include "protocol/KeyStatus.h"
#include "protocol/License.h"
#include "protocol/NextMessage.h"
#include "protocol/ResetVideoDecoder.h"

namespace widevine {

namespace {

// Replies are at most about as long as the longest request (CheckKeys echoes
// its key IDs); twice that leaves room, and a longer packet is reported.
constexpr size_t kReplyBufferSize = 2 * wire::kMaxRequestSize;

// memcpy with a null pointer is undefined even for zero bytes.
void copyBytes(uint8_t* to, const uint8_t* from, size_t size) {
    if (size != 0) {
        std::memcpy(to, from, size);
    }
}

std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Used both when a reply does not decode and when it decodes but does not echo what the request
// asked.
Failure malformed(const char* command) {
    return {ClientError::kProtocol, std::string("malformed ") + command + " reply"};
}

// For a reply that holds nothing: whether it came.
template <typename Reply>
Result<> arrived(const Result<Reply>& reply) {
    // Only tells whether the reply came. Its decoded contents are discarded.
    return reply.ok() ? Result<>(Unit{}) : Result<>(reply.failure());
}

// For a reply that says yes or no: no is kRefused, saying `refused`.
Result<> accepted(const Result<wire::StatusReply>& reply, const char* refused) {
    if (!reply.ok()) {
        return reply.failure();
    }
    // A reply that arrives but says no becomes kRefused with the caller's text, so a transport
    // failure and a refusal stay distinguishable.
    return reply.value().ok ? Result<>(Unit{}) : Result<>(ClientError::kRefused, refused);
}

// What a request says about a sample it has put in a region.
wire::SampleFields sampleFields(size_t size,
                                uint64_t pts,
                                ByteView iv,
                                Span<const Subsample> subsamples) {
    wire::SampleFields fields;
    // Within a region, whose size a u32 holds.
    fields.size = static_cast<uint32_t>(size);
    fields.pts = pts;
    fields.iv = owned(iv);
    fields.subsamples.reserve(subsamples.size);
    for (const Subsample& s : subsamples) {
        fields.subsamples.push_back({s.clearBytes, s.cryptoBytes});
    }
    return fields;
}

// A plain cast. It relies on the public CdmStatus and the wire CdmStatus sharing numeric values.
CdmStatus publicStatus(wire::CdmStatus status) {
    return static_cast<CdmStatus>(status);
}

// Codes not listed here fall to the default, which reports the number, as in "CDM status 7".
std::string whyText(CdmStatus why) {
    switch (why) {
        case CdmStatus::kNoKey:
            return "no usable key: missing, or the license expired";
        case CdmStatus::kInitializationError:
            return "no video decoder";
        case CdmStatus::kDecryptError:
            return "decrypt error";
        case CdmStatus::kDecodeError:
            return "decode error";
        case CdmStatus::kSchemeRefused:
            return "the CDM's interface cannot be told 'cbcs' (it predates version 10)";
        default:
            return "CDM status " + std::to_string(static_cast<int>(why));
    }
}

// The error for a sample or frame the CDM gave nothing for, and why.
Failure cdmFailure(const char* what, CdmStatus why) {
    // kNoKey maps to kNoKey and kSchemeRefused maps to kUnsupported. Every other reason becomes
    // kRefused. The text reads, for example, "no picture: decode error".
    const ClientError error = why == CdmStatus::kNoKey           ? ClientError::kNoKey
                              : why == CdmStatus::kSchemeRefused ? ClientError::kUnsupported
                                                                 : ClientError::kRefused;
    return {error, std::string(what) + ": " + whyText(why)};
}

// The scheme is cast by value, so the public and wire scheme enums must keep matching numbers.
wire::SampleEncryption wireEncryption(const Encryption& encryption) {
    return {static_cast<wire::SampleEncryption::Scheme>(encryption.scheme), encryption.cryptBlocks,
            encryption.skipBlocks, encryption.keyId};
}

}  // namespace

namespace {

// A connected socket to `socketPath`; `refused` tells when nothing listens.
Result<UniqueFd> connectSocket(const std::string& socketPath, bool& refused) {
    // Cleared first so that early failures such as a long path or socket() failing never read as
    // "nothing listens".
    refused = false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path exactly as long as the array is
    // rejected. The copy below includes that NUL.
    if (socketPath.size() >= sizeof(address.sun_path)) {
        return {ClientError::kNotConnected, "socket path too long: " + socketPath};
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // SOCK_SEQPACKET keeps message boundaries, so one send is one request and one recv is one
    // whole reply.
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return {ClientError::kNotConnected, errnoText("socket")};
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // ECONNREFUSED (no listener) and ENOENT (no socket file) are the cases reconnect keeps
        // retrying.
        refused = errno == ECONNREFUSED || errno == ENOENT;
        return {ClientError::kNotConnected, errnoText(("connect to " + socketPath).c_str())};
    }
    return fd;
}

}  // namespace

Result<ClientConnection> ClientConnection::connect(const std::string& socketPath,
                                                   ClientOptions options) {
    bool refused = false;
    Result<UniqueFd> fd = connectSocket(socketPath, refused);
    if (!fd.ok()) {
        return fd.failure();
    }
    // release() hands the descriptor to adopt, which owns it from then on. The path is stored only
    // when adopt succeeds, and reconnect depends on it.
    Result<ClientConnection> made = adopt(fd.value().release(), std::move(options));
    if (made.ok()) {
        made.value().socketPath_ = socketPath;
    }
    return made;
}

Result<ClientConnection> ClientConnection::adopt(int fd, ClientOptions options) {
    // From here the descriptor belongs to `socket`. Every failure path returns without giving it
    // back to the caller.
    UniqueFd socket(fd);
    if (!socket.valid()) {
        return {ClientError::kNotConnected, "no socket"};
    }
    ClientConnection client;
    client.socket_ = std::move(socket);
    client.options_ = std::move(options);
    // Greeting comes before mapping regions, so a socket with no daemon behind it fails before any
    // region is opened.
    if (Result<> greeted = client.greet(); !greeted.ok()) {
        return greeted.failure();
    }
    if (Result<> opened = client.openRegions(); !opened.ok()) {
        return opened.failure();
    }
    return client;
}

Result<> ClientConnection::greet() {
    // Every daemon answers an empty CheckKeys, so its reply shows someone is serving. This waits
    // for connectTimeout rather than replyTimeout and bypasses checkReady, because the regions are
    // not open yet.
    const uint16_t id = nextRequestId();
    return arrived(exchange(*wire::encodeRequest(id, wire::CheckKeysRequest{}), id,
                            options_.connectTimeout, "no daemon is serving this socket"));
}

Result<> ClientConnection::openRegions() {
    std::string error;
    // If the video input region is already mapped, as after a reconnect, all three regions go
    // through reopenInPlace instead of being opened fresh with their sizes.
    const bool inPlace = videoInput_.mapped();
    const std::pair<const std::string*, SharedRegion*> regions[] = {
        {&options_.videoInputName, &videoInput_},
        {&options_.videoOutputName, &videoOutput_},
        {&options_.audioBufferName, &audioBuffer_},
    };
    const size_t sizes[] = {wire::kVideoInputSize, wire::kVideoOutputSize, wire::kAudioBufferSize};
    // `regions` and `sizes` are parallel arrays of three. The first region that fails stops the
    // loop with kRegion.
    for (size_t i = 0; i < 3; ++i) {
        const std::string& name = *regions[i].first;
        SharedRegion& region = *regions[i].second;
        const bool opened = inPlace ? region.reopenInPlace(name, error)
                                    : SharedRegion::open(name, sizes[i], region, error);
        if (!opened) {
            return {ClientError::kRegion, error};
        }
    }
    return Unit{};
}

Result<> ClientConnection::reconnect(std::chrono::milliseconds window) {
    // Only connect() records a path. A connection built by adopt() has none.
    if (socketPath_.empty()) {
        return {ClientError::kNotConnected, "a connection made from a socket cannot be made again"};
    }
    socket_.reset();
    // The new daemon has not been told Hello. Revision 0 makes encryptions() refuse non-default
    // samples until hello() runs again, and post() is used for License and InitVideoDecoder until
    // then.
    saidHello_ = false;
    revision_ = 0;
    const auto deadline = std::chrono::steady_clock::now() + window;
    for (;;) {
        bool refused = false;
        Result<UniqueFd> fd = connectSocket(socketPath_, refused);
        // Starts as the connect failure, so the retry test below sees connect errors and greet
        // errors alike.
        Result<> greeted = fd.ok() ? Result<>(Unit{}) : Result<>(fd.failure());
        if (fd.ok()) {
            socket_ = std::move(fd.value());
            greeted = greet();
        }
        if (greeted.ok()) {
            break;
        }
        socket_.reset();
        // Without socket activation nothing listens until whatever restarts
        // the daemon has done so, and a connection may land in the dying
        // daemon's backlog and be reset.
        const bool again = refused || greeted.error() == ClientError::kDisconnected;
        // Any other error, such as a timeout or a long path, returns at once. At least one attempt
        // is made even with a zero window, and retries come 20 ms apart.
        if (!again || std::chrono::steady_clock::now() >= deadline) {
            return greeted;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Regions are reopened only after a daemon has greeted. If that fails, the socket is dropped
    // again so checkReady reports not connected.
    if (Result<> opened = openRegions(); !opened.ok()) {
        socket_.reset();
        return opened;
    }
    return Unit{};
}

Result<> ClientConnection::checkReady() const {
    // The audio buffer is the last region openRegions opens, so its mapping stands for all three.
    if (!socket_.valid() || !audioBuffer_.mapped()) {
        return {ClientError::kNotConnected, "not connected to the daemon"};
    }
    return Unit{};
}

uint16_t ClientConnection::nextRequestId() {
    return ++lastRequestId_;
}

template <typename Request>
Result<Bytes> ClientConnection::encode(const Request& request, const char* name) {
    // Builds the packet with the id that would come next, but commits the increment only on
    // success. An oversized request therefore uses up no id, and callers read lastRequestId_
    // afterwards as the id that was sent.
    std::optional<Bytes> message =
        wire::encodeRequest(static_cast<uint16_t>(lastRequestId_ + 1), request);
    // The daemon cuts a longer packet, which would corrupt the request.
    if (!message || message->size() > wire::kMaxRequestSize) {
        return {ClientError::kTooLarge, std::string(name) + " request too large for the protocol"};
    }
    ++lastRequestId_;
    return std::move(*message);
}

Result<> ClientConnection::send(const std::vector<uint8_t>& request) {
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. An interrupted
        // send is retried, and every other error counts as a lost daemon.
        const ssize_t sent = ::send(socket_.get(), request.data(), request.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            return Unit{};
        }
        if (errno != EINTR) {
            return {ClientError::kDisconnected, errnoText("send")};
        }
    }
}

Result<ClientConnection::Reply> ClientConnection::awaitReply(uint16_t requestId,
                                                             std::chrono::milliseconds timeout) {
    // With one id, the same id is passed twice, so only that request's reply is accepted.
    return awaitReply(requestId, requestId, timeout);
}

Result<ClientConnection::Reply> ClientConnection::awaitReply(uint16_t requestId,
                                                             uint16_t otherId,
                                                             std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so discarded stray replies never extend the wait. Under 1 ms
    // left truncates to 0 and ends the wait.
    const Clock::time_point deadline = Clock::now() + timeout;
    // Kept between calls: allocated once, not per sample.
    Reply& buffer = receiveBuffer_;
    // A no-op after the first call. The buffer is sized for the largest expected reply.
    buffer.resize(kReplyBufferSize);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd pfd{socket_.get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {ClientError::kDisconnected, errnoText("poll")};
        }
        if (ready == 0) {
            break;
        }
        // With MSG_TRUNC, recv returns the packet's full length even when the packet is longer
        // than the buffer, which lets the size check below detect truncation.
        const ssize_t received = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_TRUNC);
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return {ClientError::kDisconnected, errnoText("recv")};
        }
        if (received == 0) {
            return {ClientError::kDisconnected, "the daemon closed the connection"};
        }
        uint16_t id = 0;
        wire::ByteReader reader(buffer.data(), static_cast<size_t>(received));
        // Too short to carry an id, or a late answer to an earlier request
        // that timed out: neither belongs to this request.
        if (!reader.readU16(id) || (id != requestId && id != otherId)) {
            continue;
        }
        // Checked only after the id matches, so an oversized stray reply is skipped rather than
        // failing this request.
        if (static_cast<size_t>(received) > buffer.size()) {
            return {ClientError::kProtocol, "reply longer than the receive buffer"};
        }
        // Copies out just the received bytes. The buffer itself is reused by the next call.
        return Reply(buffer.begin(), buffer.begin() + received);
    }
    return {ClientError::kTimeout, "no reply in time"};
}

Result<ClientConnection::Reply> ClientConnection::exchange(const std::vector<uint8_t>& request,
                                                           uint16_t requestId,
                                                           std::chrono::milliseconds timeout,
                                                           const char* silence) {
    // The clock is read only when stats are collected.
    const CallStats::Clock::time_point began =
        stats_ ? CallStats::Clock::now() : CallStats::Clock::time_point();
    const Result<> sent = send(request);
    Result<Reply> reply =
        sent.ok() ? awaitReply(requestId, timeout) : Result<Reply>(sent.failure());
    if (stats_) {
        // The command code follows the request id.
        stats_->exchanged(request[2], began, CallStats::Clock::now());
    }
    // A timeout becomes a message with the caller's hint, as in "the daemon answered nothing: the
    // request was dropped". Other results pass through unchanged.
    if (reply.error() == ClientError::kTimeout) {
        return {ClientError::kTimeout, std::string("the daemon answered nothing: ") + silence};
    }
    return reply;
}

template <typename Reply, typename Request>
Result<Reply> ClientConnection::call(const Request& request,
                                     const char* name,
                                     std::chrono::milliseconds timeout,
                                     const char* silence) {
    // The steps run in order: readiness, encoding (which takes the id), the exchange under that
    // id, then decoding of the reply id and body. A reply that does not decode is reported as
    // malformed.
    if (Result<> ready = checkReady(); !ready.ok()) {
        return ready.failure();
    }
    const Result<Bytes> message = encode(request, name);
    if (!message.ok()) {
        return message.failure();
    }
    Result<Bytes> answer = exchange(message.value(), lastRequestId_, timeout, silence);
    if (!answer.ok()) {
        return answer.failure();
    }
    wire::ByteReader reader(answer.value().data(), answer.value().size());
    Reply reply;
    if (!wire::decodeReplyId(reader) || !reply.decode(reader)) {
        return malformed(name);
    }
    return reply;
}

template <typename Request>
Result<> ClientConnection::post(const Request& request, const char* name) {
    if (Result<> ready = checkReady(); !ready.ok()) {
        return ready;
    }
    const Result<Bytes> message = encode(request, name);
    if (!message.ok()) {
        return message.failure();
    }
    const CallStats::Clock::time_point began =
        stats_ ? CallStats::Clock::now() : CallStats::Clock::time_point();
    Result<> sent = send(message.value());
    if (stats_) {
        stats_->exchanged(static_cast<uint8_t>(Request::kCommand), began, CallStats::Clock::now());
    }
    return sent;
}

Result<std::optional<DaemonInfo>> ClientConnection::hello() {
    if (Result<> ready = checkReady(); !ready.ok()) {
        return ready.failure();
    }
    // A daemon that predates Hello drops it silently but always answers an
    // empty CheckKeys: whichever reply comes first tells.
    const uint16_t helloId = nextRequestId();
    const uint16_t probeId = nextRequestId();
    // Counted as one request, with the probe that goes with it.
    const CallStats::Clock::time_point began =
        stats_ ? CallStats::Clock::now() : CallStats::Clock::time_point();
    Result<std::optional<DaemonInfo>> info = helloExchange(helloId, probeId);
    if (stats_) {
        stats_->exchanged(static_cast<uint8_t>(wire::Command::kHello), began,
                          CallStats::Clock::now());
    }
    return info;
}

Result<std::optional<DaemonInfo>> ClientConnection::helloExchange(uint16_t helloId,
                                                                  uint16_t probeId) {
    // Both sends run while the initializer list is built, in order, before either result is
    // checked. If the Hello send fails, the probe is still attempted.
    for (const Result<>& sent : {send(*wire::encodeRequest(helloId, wire::HelloRequest{})),
                                 send(*wire::encodeRequest(probeId, wire::CheckKeysRequest{}))}) {
        if (!sent.ok()) {
            return sent.failure();
        }
    }
    Result<Reply> first = awaitReply(helloId, probeId, options_.replyTimeout);
    if (!first.ok()) {
        return first.failure();
    }
    wire::ByteReader reader(first.value().data(), first.value().size());
    // The probe answering first marks a daemon that predates Hello. This is an empty result, not
    // an error, and saidHello_ stays false.
    if (wire::decodeReplyId(reader) == probeId) {
        return std::optional<DaemonInfo>();
    }
    wire::HelloReply hello;
    if (!hello.decode(reader)) {
        return malformed("Hello");
    }
    // After the Hello reply, the probe's own reply is still waited for and consumed, so it is not
    // left queued for a later request.
    if (Result<Reply> probe = awaitReply(probeId, options_.replyTimeout); !probe.ok()) {
        return probe.failure();
    }
    // Connection state changes only after both replies have arrived.
    saidHello_ = true;
    revision_ = hello.revision;
    if (journal_) {
        journal_->saidHello();
    }
    DaemonInfo info;
    info.revision = hello.revision;
    info.cdmInterface = hello.interfaceVersion;
    info.cdmVersion.assign(hello.cdmVersion.begin(), hello.cdmVersion.end());
    return std::optional<DaemonInfo>(std::move(info));
}

Result<std::optional<SessionMessage>> ClientConnection::nextMessage() {
    Result<wire::NextMessageReply> reply =
        call<wire::NextMessageReply>(wire::NextMessageRequest{}, "NextMessage",
                                     options_.replyTimeout, "the daemon predates NextMessage");
    if (!reply.ok()) {
        return reply.failure();
    }
    std::optional<wire::QueuedMessage>& queued = reply.value().message;
    // An empty queue gives an empty optional rather than an error.
    if (!queued) {
        return std::optional<SessionMessage>();
    }
    SessionMessage message;
    message.kid = std::move(queued->defaultKid);
    message.type = queued->type;
    message.body = std::move(queued->body);
    return std::optional<SessionMessage>(std::move(message));
}

Result<> ClientConnection::pollMessages() {
    // The poll time is stamped before draining, so pollMessagesIfDue measures the interval from
    // the start of the drain.
    lastMessagePoll_ = std::chrono::steady_clock::now();
    for (;;) {
        Result<std::optional<SessionMessage>> next = nextMessage();
        if (!next.ok()) {
            return next.failure();
        }
        if (!next.value()) {
            return Unit{};
        }
        // Without a handler, messages are still fetched and dropped, which empties the queue.
        if (!messageHandler_) {
            continue;
        }
        const std::optional<std::vector<uint8_t>> answer = messageHandler_(*next.value());
        if (answer) {
            // A handler's answer is sent as a license for the message's key id. The first failure
            // stops the drain.
            if (Result<> taken = license(view(next.value()->kid), view(*answer)); !taken.ok()) {
                return taken;
            }
        }
    }
}

Result<> ClientConnection::pollMessagesIfDue() {
    // A poll is due only after a successful Hello, with a handler set, and once
    // messagePollInterval has passed since the last poll.
    if (!saidHello_ || !messageHandler_ ||
        std::chrono::steady_clock::now() - lastMessagePoll_ < options_.messagePollInterval) {
        return Unit{};
    }
    return pollMessages();
}

Result<std::optional<KeyStatusReport>> ClientConnection::keyStatus(ByteView kid) {
    Result<wire::KeyStatusReply> reply =
        call<wire::KeyStatusReply>(wire::KeyStatusRequest{owned(kid)}, "KeyStatus",
                                   options_.replyTimeout, "the daemon predates KeyStatus");
    if (!reply.ok()) {
        return reply.failure();
    }
    std::optional<wire::KeyStatusReport>& report = reply.value().report;
    if (!report) {
        return std::optional<KeyStatusReport>();
    }
    KeyStatusReport result;
    result.expiryMs = report->expiryMs;
    for (wire::KeyReport& key : report->keys) {
        result.keys.push_back({std::move(key.keyId), key.status, key.systemCode});
    }
    return std::optional<KeyStatusReport>(std::move(result));
}

Result<> ClientConnection::initCdm() {
    Result<> up =
        arrived(call<wire::InitCdmReply>(wire::InitCdmRequest{}, "InitCdm", options_.replyTimeout,
                                         "the CDM library could not be loaded"));
    // The journal records the CDM as up only when the reply arrived.
    if (up.ok() && journal_) {
        journal_->cdmUp();
    }
    return up;
}

Result<std::vector<uint8_t>> ClientConnection::initDecrypter(ByteView kid, ByteView pssh) {
    const wire::InitDecrypterRequest request{owned(kid), owned(pssh)};
    Result<wire::InitDecrypterReply> reply = call<wire::InitDecrypterReply>(
        request, "InitDecrypter", options_.initDecrypterTimeout,
        "CDM not up, empty pssh, a decrypter for this key id exists already, or no "
        "challenge came");
    if (!reply.ok()) {
        return reply.failure();
    }
    // The reply must echo the key id that was asked for. If it does, the journal records the id
    // and pssh before the challenge is returned.
    if (reply.value().defaultKid != request.defaultKid) {
        return malformed("InitDecrypter");
    }
    if (journal_) {
        journal_->decrypterOpened(kid, pssh);
    }
    return std::move(reply.value().challenge);
}

Result<> ClientConnection::license(ByteView kid, ByteView license) {
    const wire::LicenseRequest request{owned(kid), owned(license)};
    // Before Hello the license is only posted, and success means it was sent. After Hello it waits
    // up to licenseTimeout for the CDM's yes or no.
    Result<> taken =
        !saidHello_ ? post(request, "License")
                    : accepted(call<wire::LicenseReply>(request, "License", options_.licenseTimeout,
                                                        "the request was dropped"),
                               "the CDM did not take the license");
    if (taken.ok() && journal_) {
        journal_->licensed(kid);
    }
    return taken;
}

Result<std::vector<KeyStatus>> ClientConnection::checkKeys(Span<const ByteView> kids) {
    wire::CheckKeysRequest request;
    for (ByteView kid : kids) {
        request.keyIds.push_back(owned(kid));
    }
    Result<wire::CheckKeysReply> reply = call<wire::CheckKeysReply>(
        request, "CheckKeys", options_.replyTimeout, "the request was dropped");
    if (!reply.ok()) {
        return reply.failure();
    }
    // One entry per key id asked, in order.
    const std::vector<wire::KeyUsability>& keys = reply.value().keys;
    // Fewer entries than requested ids is malformed. Entries beyond the requested count are
    // ignored.
    if (keys.size() < kids.size) {
        return malformed("CheckKeys");
    }
    std::vector<KeyStatus> statuses;
    for (size_t i = 0; i < kids.size; ++i) {
        // Each echoed id must match the requested id at the same position.
        if (keys[i].keyId != request.keyIds[i]) {
            return malformed("CheckKeys");
        }
        statuses.push_back({keys[i].keyId, keys[i].usable});
    }
    return statuses;
}

Result<> ClientConnection::initVideoDecoder(uint8_t codec,
                                            uint16_t width,
                                            uint16_t height,
                                            ByteView extraData,
                                            ByteView kid) {
    // The daemon puts the extra data in front of key frames as it is: an avcC
    // record (version 1 in its first byte, where Annex B has a start code)
    // becomes the parameter sets behind start codes. VP9's vpcC record also
    // starts with version 1 and goes as it is.
    std::vector<uint8_t> parameterSets = owned(extraData);
    // Extra data is converted from avcC only for a non-VP9 codec whose extra data starts with byte
    // 1. Anything else goes as it is.
    if (codec != wire::InitVideoDecoderRequest::kCodecVp9 && extraData.size != 0 &&
        extraData[0] == 1) {
        std::optional<std::vector<uint8_t>> converted =
            annexBParameterSets(extraData.data, extraData.size);
        if (!converted) {
            return {ClientError::kRefused, "the extra data is a malformed avcC record"};
        }
        parameterSets = std::move(*converted);
    }
    const wire::InitVideoDecoderRequest request{codec, width, height, std::move(parameterSets),
                                                owned(kid)};
    Result<> taken =
        !saidHello_ ? post(request, "InitVideoDecoder")
                    : accepted(call<wire::InitVideoDecoderReply>(request, "InitVideoDecoder",
                                                                 options_.replyTimeout,
                                                                 "the request was dropped"),
                               "the CDM did not take the video configuration (no decrypter for "
                               "the key id, or a codec or extra data it cannot decode)");
    if (taken.ok() && journal_) {
        // The journal stores the original extra data, not the converted parameter sets.
        journal_->videoConfigured({codec, width, height, owned(extraData), owned(kid)});
    }
    return taken;
}

Result<std::optional<FrameReport>> ClientConnection::decodeVideo(ByteView frame,
                                                                 uint64_t pts,
                                                                 ByteView iv,
                                                                 Span<const Subsample> subsamples,
                                                                 const Encryption& encryption) {
    if (Result<> ready = checkReady(); !ready.ok()) {
        return ready.failure();
    }
    // Encryption support is checked before size, and both checks come before any byte is written
    // into the region.
    Result<wire::SampleEncryptions> list = encryptions(&encryption, 1);
    if (!list.ok()) {
        return list.failure();
    }
    if (frame.size > videoInput_.size()) {
        return {ClientError::kTooLarge, "frame larger than the video input region"};
    }
    copyBytes(videoInput_.data(), frame.data, frame.size);
    return decodeInput(sampleFields(frame.size, pts, iv, subsamples), std::move(list.value()));
}

Result<std::optional<FrameReport>> ClientConnection::decodeVideoInPlace(
    uint32_t frameSize,
    uint64_t pts,
    ByteView iv,
    Span<const Subsample> subsamples,
    const Encryption& encryption) {
    if (Result<> ready = checkReady(); !ready.ok()) {
        return ready.failure();
    }
    Result<wire::SampleEncryptions> list = encryptions(&encryption, 1);
    if (!list.ok()) {
        return list.failure();
    }
    if (frameSize > videoInput_.size()) {
        return {ClientError::kTooLarge, "frame larger than the video input region"};
    }
    // The caller has already written the frame into the video input region, so only its size is
    // checked.
    return decodeInput(sampleFields(frameSize, pts, iv, subsamples), std::move(list.value()));
}

Result<std::optional<FrameReport>> ClientConnection::decodeInput(wire::SampleFields frame,
                                                                 wire::SampleEncryptions list) {
    // Due messages are handled before the frame, so a renewed license reaches the CDM ahead of the
    // decode.
    if (Result<> polled = pollMessagesIfDue(); !polled.ok()) {
        return polled.failure();
    }
    if (journal_) {
        journal_->frameSent({videoInput_.data(), frame.size}, frame, list);
    }
    Result<std::optional<FrameReport>> picture = frameReply(call<wire::DecodeVideoReply>(
        wire::DecodeVideoRequest{std::move(frame), std::move(list)}, "video", options_.replyTimeout,
        "no video decoder (InitVideoDecoder failed or never sent)"));
    if (journal_ && (picture.ok() || !lostDaemon(picture.error()))) {
        journal_->frameAnswered();
    }
    // The new decoder after a recovery gives again what the old one gave.
    if (picture.ok() && handedOutBefore(picture.value())) {
        return std::optional<FrameReport>();
    }
    return picture;
}

Result<std::optional<FrameReport>> ClientConnection::decodeAgain(
    const SessionJournal::Frame& frame) {
    if (Result<> ready = checkReady(); !ready.ok()) {
        return ready.failure();
    }
    // Puts the recorded bytes back into the input region, then decodes with the recorded fields
    // and encryptions. Recorded bytes larger than the region are not copied.
    restoreInput(view(frame.bytes));
    return decodeInput(frame.fields, frame.encryptions);
}

void ClientConnection::restoreInput(ByteView frame) {
    if (frame.size <= videoInput_.size()) {
        copyBytes(videoInput_.data(), frame.data, frame.size);
    }
}

// The first delivery of a timestamp is recorded. A later picture with the same timestamp counts as
// handed out before. For example, if 40000 µs was delivered and a new decoder returns 40000 again,
// the caller gets an empty result.
bool ClientConnection::handedOutBefore(const std::optional<FrameReport>& picture) {
    if (!journal_ || !picture) {
        return false;
    }
    if (journal_->deliveredBefore(picture->timestampUs)) {
        return true;
    }
    journal_->pictureDelivered(picture->timestampUs);
    return false;
}

Result<wire::SampleEncryptions> ClientConnection::encryptions(const Encryption* first,
                                                              size_t count) const {
    wire::SampleEncryptions list;
    // A null pointer means no sample names an encryption, so the empty list is sent.
    if (first == nullptr) {
        return list;
    }
    for (size_t i = 0; i < count; ++i) {
        list.samples.push_back(wireEncryption(first[i]));
    }
    // An all-default list collapses to empty, so such requests need no revision and look the same
    // to any daemon.
    if (list.allDefault()) {
        return wire::SampleEncryptions{};
    }
    if (revision_ < wire::kRevisionSampleEncryption) {
        return {ClientError::kUnsupported,
                saidHello_ ? "the daemon predates samples that name their scheme or key id "
                             "(protocol revision " +
                                 std::to_string(revision_) + ")"
                           : "a sample that names its scheme or key id needs hello() first"};
    }
    return list;
}

Result<std::optional<FrameReport>> ClientConnection::drainVideo() {
    // Skips pictures that were already handed out, until a new picture, an empty result or an
    // error comes.
    for (;;) {
        Result<std::optional<FrameReport>> picture = frameReply(
            call<wire::DrainVideoReply>(wire::DrainVideoRequest{}, "video", options_.replyTimeout,
                                        "the daemon did not handle the request"));
        if (!picture.ok() || !handedOutBefore(picture.value())) {
            return picture;
        }
    }
}

Result<std::optional<FrameReport>> ClientConnection::frameReply(Result<wire::FrameReply> reply) {
    if (!reply.ok()) {
        return reply.failure();
    }
    const std::optional<wire::FrameReport>& frame = reply.value().frame;
    if (!frame) {
        // Only a daemon that was told Hello adds the reason.
        const std::optional<wire::CdmStatus> why = reply.value().why;
        // kNeedMoreData means no picture yet, not a failure. Reasons are read only after Hello.
        if (saidHello_ && why && *why != wire::CdmStatus::kNeedMoreData) {
            return cdmFailure("no picture", publicStatus(*why));
        }
        return std::optional<FrameReport>();
    }
    FrameReport report;
    report.size = frame->size;
    report.timestampUs = static_cast<int64_t>(frame->timestamp);
    report.yStride = frame->stride;
    report.width = static_cast<int32_t>(frame->width);
    report.height = static_cast<int32_t>(frame->height);
    return std::optional<FrameReport>(report);
}

Result<> ClientConnection::resetVideoDecoder() {
    Result<> reset = arrived(
        call<wire::ResetVideoDecoderReply>(wire::ResetVideoDecoderRequest{}, "ResetVideoDecoder",
                                           options_.replyTimeout, "no video decoder"));
    if (reset.ok() && journal_) {
        journal_->videoReset();
    }
    return reset;
}

Result<> ClientConnection::decryptSample(ByteView kid,
                                         Span<uint8_t> data,
                                         uint64_t pts,
                                         ByteView iv,
                                         Span<const Subsample> subsamples,
                                         const Encryption& encryption) {
    // The sample goes through the audio region. It is copied in, decrypted there by the daemon,
    // and copied back into `data` only on success with the same size.
    if (Result<> ready = checkReady(); !ready.ok()) {
        return ready;
    }
    Result<wire::SampleEncryptions> list = encryptions(&encryption, 1);
    if (!list.ok()) {
        return list.failure();
    }
    if (data.size > audioBuffer_.size()) {
        return {ClientError::kTooLarge, "sample larger than the audio buffer region"};
    }
    if (Result<> polled = pollMessagesIfDue(); !polled.ok()) {
        return polled;
    }
    copyBytes(audioBuffer_.data(), data.data, data.size);
    Result<wire::DecryptSampleReply> reply = call<wire::DecryptSampleReply>(
        wire::DecryptSampleRequest{owned(kid), sampleFields(data.size, pts, iv, subsamples),
                                   std::move(list.value())},
        "DecryptSample", options_.replyTimeout, "CDM not up or no decrypter for this key id");
    if (!reply.ok()) {
        return reply.failure();
    }
    const std::optional<wire::SampleResult>& result = reply.value().result;
    if (!result) {
        // Without Hello, or without a reason, the refusal carries no CDM status.
        if (saidHello_ && reply.value().why) {
            return cdmFailure("the CDM could not decrypt the sample",
                              publicStatus(*reply.value().why));
        }
        return {ClientError::kRefused, "the CDM could not decrypt the sample"};
    }
    if (result->size != data.size) {
        return malformed("DecryptSample");
    }
    copyBytes(data.data, audioBuffer_.data(), data.size);
    return Unit{};
}

Result<std::vector<PacketResult>> ClientConnection::decryptRawData(
    ByteView kid,
    Span<const PacketView> packets,
    Span<const Encryption> packetEncryptions) {
    if (Result<> ready = checkReady(); !ready.ok()) {
        return ready.failure();
    }
    // 64-bit sum: size_t is 32 bits on the target.
    uint64_t total = 0;
    for (const PacketView& packet : packets) {
        total += packet.data.size;
    }
    if (total > audioBuffer_.size()) {
        return {ClientError::kTooLarge, "packets larger than the audio buffer region"};
    }
    Result<wire::SampleEncryptions> list =
        encryptions(packetEncryptions.size != 0 ? packetEncryptions.data : nullptr, packets.size);
    if (!list.ok()) {
        return list.failure();
    }
    if (Result<> polled = pollMessagesIfDue(); !polled.ok()) {
        return polled.failure();
    }
    wire::DecryptRawDataRequest request;
    request.defaultKid = owned(kid);
    request.encryptions = std::move(list.value());
    request.packets.reserve(packets.size);
    // Packets sit back to back in the region. Sizes 100 and 200 go at offsets 0 and 100.
    size_t offset = 0;
    for (const PacketView& packet : packets) {
        request.packets.push_back(
            sampleFields(packet.data.size, packet.pts, packet.iv, packet.subsamples));
        copyBytes(audioBuffer_.data() + offset, packet.data.data, packet.data.size);
        offset += packet.data.size;
    }
    Result<wire::DecryptRawDataReply> reply =
        call<wire::DecryptRawDataReply>(request, "DecryptRawData", options_.replyTimeout,
                                        "CDM not up or no decrypter for this key id");
    if (!reply.ok()) {
        return reply.failure();
    }
    // The count is the request's; the decode took one result per packet up to
    // the first failure.
    const wire::DecryptRawDataReply& answer = reply.value();
    if (answer.packetCount != packets.size) {
        return malformed("DecryptRawData");
    }
    std::vector<PacketResult> results;
    for (size_t i = 0; i < answer.results.size(); ++i) {
        PacketResult result;
        if (const std::optional<wire::SampleResult>& decrypted = answer.results[i]) {
            if (decrypted->size != packets[i].data.size) {
                return malformed("DecryptRawData");
            }
            result.ok = true;
            result.size = decrypted->size;
            result.pts = decrypted->pts;
        } else if (saidHello_) {
            // A failed packet gets the shared reason only after Hello. Otherwise its `why` stays
            // unset.
            if (answer.why) {
                result.why = publicStatus(*answer.why);
            }
        }
        results.push_back(result);
    }
    offset = 0;
    // Only the leading run of successful packets is copied back, using the same offsets. Copying
    // stops at the first failure.
    for (size_t i = 0; i < results.size() && results[i].ok; ++i) {
        copyBytes(packets[i].data.data, audioBuffer_.data() + offset, packets[i].data.size);
        offset += packets[i].data.size;
    }
    return results;
}

}  // namespace widevine
