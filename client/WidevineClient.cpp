#include "client/WidevineClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "wire/ByteReader.h"
#include "wire/ByteWriter.h"

namespace widevine {

namespace {

// Replies are at most about as long as the longest request (CheckKeys echoes
// its key IDs); twice that leaves room, and a longer packet is reported.
constexpr size_t kReplyBufferSize = 2 * wire::kMaxRequestSize;

// Bytes after the request id and status of a DecodeVideo/DrainVideo reply.
constexpr size_t kFrameReportSize = 24;

// memcpy of an empty vector's null data is undefined even for zero bytes.
void copyBytes(uint8_t* to, const uint8_t* from, size_t size) {
    if (size != 0) {
        std::memcpy(to, from, size);
    }
}

std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::vector<uint8_t> startRequest(uint16_t requestId, wire::Command command) {
    std::vector<uint8_t> request;
    wire::ByteWriter writer(request);
    writer.u16(requestId);
    writer.u8(static_cast<uint8_t>(command));
    return request;
}

// iv bytes16, subsample count u16, then the entries.
bool writeCryptoFields(wire::ByteWriter& writer,
                       const std::vector<uint8_t>& iv,
                       const std::vector<Subsample>& subsamples) {
    if (subsamples.size() > UINT16_MAX || !writer.bytes16(iv)) {
        return false;
    }
    writer.u16(static_cast<uint16_t>(subsamples.size()));
    for (const Subsample& entry : subsamples) {
        writer.u32(entry.clearBytes);
        writer.u32(entry.cryptoBytes);
    }
    return true;
}

Result<> tooLarge(const char* what) {
    return {ClientError::kTooLarge, std::string(what) + " is too large for the protocol"};
}

Result<> malformed(const char* command) {
    return {ClientError::kProtocol, std::string("malformed ") + command + " reply"};
}

}  // namespace

Result<WidevineClient> WidevineClient::connect(const std::string& socketPath,
                                               ClientOptions options) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(address.sun_path)) {
        return {ClientError::kNotConnected, "socket path too long: " + socketPath};
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return {ClientError::kNotConnected, errnoText("socket")};
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return {ClientError::kNotConnected, errnoText(("connect to " + socketPath).c_str())};
    }
    return adopt(fd.release(), std::move(options));
}

Result<WidevineClient> WidevineClient::adopt(int fd, ClientOptions options) {
    UniqueFd socket(fd);
    if (!socket.valid()) {
        return {ClientError::kNotConnected, "no socket"};
    }
    WidevineClient client;
    std::string error;
    if (!SharedRegion::open(options.videoInputName, wire::kVideoInputSize, client.videoInput_,
                            error) ||
        !SharedRegion::open(options.videoOutputName, wire::kVideoOutputSize, client.videoOutput_,
                            error) ||
        !SharedRegion::open(options.audioBufferName, wire::kAudioBufferSize, client.audioBuffer_,
                            error)) {
        return {ClientError::kRegion, error};
    }
    client.socket_ = std::move(socket);
    client.options_ = std::move(options);
    return client;
}

Result<> WidevineClient::checkReady() const {
    if (!socket_.valid() || !audioBuffer_.mapped()) {
        return {ClientError::kNotConnected, "not connected to the daemon"};
    }
    return Unit{};
}

uint16_t WidevineClient::nextRequestId() {
    return ++lastRequestId_;
}

Result<> WidevineClient::send(const std::vector<uint8_t>& request) {
    // The daemon cuts longer packets, which would corrupt the request.
    if (request.size() > wire::kMaxRequestSize) {
        return tooLarge("request");
    }
    for (;;) {
        const ssize_t sent = ::send(socket_.get(), request.data(), request.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            return Unit{};
        }
        if (errno != EINTR) {
            return {ClientError::kDisconnected, errnoText("send")};
        }
    }
}

Result<WidevineClient::Reply> WidevineClient::awaitReply(uint16_t requestId,
                                                         std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    // Kept between calls: allocated once, not per sample.
    Reply& buffer = receiveBuffer_;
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
        if (!reader.readU16(id) || id != requestId) {
            continue;
        }
        if (static_cast<size_t>(received) > buffer.size()) {
            return {ClientError::kProtocol, "reply longer than the receive buffer"};
        }
        return Reply(buffer.begin(), buffer.begin() + received);
    }
    return {ClientError::kTimeout, "no reply in time"};
}

Result<WidevineClient::Reply> WidevineClient::exchange(const std::vector<uint8_t>& request,
                                                       uint16_t requestId,
                                                       std::chrono::milliseconds timeout,
                                                       const char* silence) {
    Result<> sent = send(request);
    if (!sent.ok()) {
        return {sent.error(), sent.message()};
    }
    Result<Reply> reply = awaitReply(requestId, timeout);
    if (reply.error() == ClientError::kTimeout) {
        return {ClientError::kTimeout, std::string("the daemon answered nothing: ") + silence};
    }
    return reply;
}

Result<> WidevineClient::bareCommand(wire::Command command, const char* silence) {
    if (Result<> ready = checkReady(); !ready.ok()) {
        return ready;
    }
    const uint16_t id = nextRequestId();
    Result<Reply> reply = exchange(startRequest(id, command), id, options_.replyTimeout, silence);
    if (!reply.ok()) {
        return {reply.error(), reply.message()};
    }
    return Unit{};
}

Result<> WidevineClient::initCdm() {
    return bareCommand(wire::Command::kInitCdm, "the CDM library could not be loaded");
}

Result<std::vector<uint8_t>> WidevineClient::initDecrypter(const std::vector<uint8_t>& kid,
                                                           const std::vector<uint8_t>& pssh) {
    if (Result<> ready = checkReady(); !ready.ok()) {
        return {ready.error(), ready.message()};
    }
    const uint16_t id = nextRequestId();
    std::vector<uint8_t> request = startRequest(id, wire::Command::kInitDecrypter);
    wire::ByteWriter writer(request);
    if (!writer.bytes16(kid) || !writer.bytes16(pssh)) {
        return {ClientError::kTooLarge, "key id or pssh too large for the protocol"};
    }
    Result<Reply> reply =
        exchange(request, id, options_.initDecrypterTimeout,
                 "CDM not up, empty pssh, a decrypter for this key id exists already, or no "
                 "challenge came");
    if (!reply.ok()) {
        return {reply.error(), reply.message()};
    }
    wire::ByteReader reader(reply.value().data(), reply.value().size());
    uint16_t skipId;
    std::vector<uint8_t> echoedKid;
    std::vector<uint8_t> challenge;
    if (!reader.readU16(skipId) || !reader.readBytes16(echoedKid) ||
        !reader.readBytes16(challenge) || echoedKid != kid) {
        Result<> bad = malformed("InitDecrypter");
        return {bad.error(), bad.message()};
    }
    return challenge;
}

Result<> WidevineClient::license(const std::vector<uint8_t>& kid,
                                 const std::vector<uint8_t>& license) {
    if (Result<> ready = checkReady(); !ready.ok()) {
        return ready;
    }
    std::vector<uint8_t> request = startRequest(nextRequestId(), wire::Command::kLicense);
    wire::ByteWriter writer(request);
    if (!writer.bytes16(kid) || !writer.bytes16(license)) {
        return tooLarge("key id or license");
    }
    return send(request);
}

Result<std::vector<KeyStatus>> WidevineClient::checkKeys(
    const std::vector<std::vector<uint8_t>>& kids) {
    if (Result<> ready = checkReady(); !ready.ok()) {
        return {ready.error(), ready.message()};
    }
    const uint16_t id = nextRequestId();
    std::vector<uint8_t> request = startRequest(id, wire::Command::kCheckKeys);
    wire::ByteWriter writer(request);
    for (const std::vector<uint8_t>& kid : kids) {
        if (!writer.bytes16(kid)) {
            return {ClientError::kTooLarge, "key id too large for the protocol"};
        }
    }
    Result<Reply> reply = exchange(request, id, options_.replyTimeout, "the request was dropped");
    if (!reply.ok()) {
        return {reply.error(), reply.message()};
    }
    wire::ByteReader reader(reply.value().data(), reply.value().size());
    uint16_t skipId;
    reader.readU16(skipId);
    std::vector<KeyStatus> statuses;
    for (const std::vector<uint8_t>& kid : kids) {
        KeyStatus status;
        uint8_t flag;
        if (!reader.readBytes16(status.kid) || !reader.readU8(flag) || status.kid != kid) {
            Result<> bad = malformed("CheckKeys");
            return {bad.error(), bad.message()};
        }
        status.usable = flag == wire::kStatusOk;
        statuses.push_back(std::move(status));
    }
    return statuses;
}

Result<> WidevineClient::initVideoDecoder(uint8_t codec,
                                          uint16_t width,
                                          uint16_t height,
                                          const std::vector<uint8_t>& extraData,
                                          const std::vector<uint8_t>& kid) {
    if (Result<> ready = checkReady(); !ready.ok()) {
        return ready;
    }
    std::vector<uint8_t> request = startRequest(nextRequestId(), wire::Command::kInitVideoDecoder);
    wire::ByteWriter writer(request);
    writer.u8(codec);
    writer.u16(width);
    writer.u16(height);
    if (!writer.bytes16(extraData) || !writer.bytes16(kid)) {
        return tooLarge("extra data or key id");
    }
    return send(request);
}

Result<std::optional<FrameReport>> WidevineClient::decodeVideo(
    const std::vector<uint8_t>& frame,
    uint64_t pts,
    const std::vector<uint8_t>& iv,
    const std::vector<Subsample>& subsamples) {
    if (Result<> ready = checkReady(); !ready.ok()) {
        return {ready.error(), ready.message()};
    }
    if (frame.size() > videoInput_.size()) {
        return {ClientError::kTooLarge, "frame larger than the video input region"};
    }
    copyBytes(videoInput_.data(), frame.data(), frame.size());
    return decodeVideoInPlace(static_cast<uint32_t>(frame.size()), pts, iv, subsamples);
}

Result<std::optional<FrameReport>> WidevineClient::decodeVideoInPlace(
    uint32_t frameSize,
    uint64_t pts,
    const std::vector<uint8_t>& iv,
    const std::vector<Subsample>& subsamples) {
    if (Result<> ready = checkReady(); !ready.ok()) {
        return {ready.error(), ready.message()};
    }
    if (frameSize > videoInput_.size()) {
        return {ClientError::kTooLarge, "frame larger than the video input region"};
    }
    const uint16_t id = nextRequestId();
    std::vector<uint8_t> request = startRequest(id, wire::Command::kDecodeVideo);
    wire::ByteWriter writer(request);
    writer.u32(frameSize);
    writer.u64(pts);
    if (!writeCryptoFields(writer, iv, subsamples)) {
        return {ClientError::kTooLarge, "iv or subsample list too large for the protocol"};
    }
    return videoReply(request, id, "no video decoder (InitVideoDecoder failed or never sent)");
}

Result<std::optional<FrameReport>> WidevineClient::drainVideo() {
    if (Result<> ready = checkReady(); !ready.ok()) {
        return {ready.error(), ready.message()};
    }
    const uint16_t id = nextRequestId();
    return videoReply(startRequest(id, wire::Command::kDrainVideo), id,
                      "the daemon did not handle the request");
}

// request id u16 | status u8 | on 1: size u32, timestamp i64 (µs),
// Y stride u32, width i32, height i32
Result<std::optional<FrameReport>> WidevineClient::videoReply(const std::vector<uint8_t>& request,
                                                              uint16_t requestId,
                                                              const char* silence) {
    Result<Reply> reply = exchange(request, requestId, options_.replyTimeout, silence);
    if (!reply.ok()) {
        return {reply.error(), reply.message()};
    }
    wire::ByteReader reader(reply.value().data(), reply.value().size());
    uint16_t skipId;
    uint8_t status;
    reader.readU16(skipId);
    if (!reader.readU8(status)) {
        Result<> bad = malformed("video");
        return {bad.error(), bad.message()};
    }
    if (status != wire::kStatusOk) {
        return std::optional<FrameReport>();
    }
    FrameReport report;
    uint64_t timestamp;
    uint32_t width;
    uint32_t height;
    if (reader.remaining() < kFrameReportSize || !reader.readU32(report.size) ||
        !reader.readU64(timestamp) || !reader.readU32(report.yStride) || !reader.readU32(width) ||
        !reader.readU32(height)) {
        Result<> bad = malformed("video");
        return {bad.error(), bad.message()};
    }
    report.timestampUs = static_cast<int64_t>(timestamp);
    report.width = static_cast<int32_t>(width);
    report.height = static_cast<int32_t>(height);
    return std::optional<FrameReport>(report);
}

Result<> WidevineClient::resetVideoDecoder() {
    return bareCommand(wire::Command::kResetVideoDecoder, "no video decoder");
}

Result<> WidevineClient::decryptSample(const std::vector<uint8_t>& kid,
                                       std::vector<uint8_t>& data,
                                       uint64_t pts,
                                       const std::vector<uint8_t>& iv,
                                       const std::vector<Subsample>& subsamples) {
    if (Result<> ready = checkReady(); !ready.ok()) {
        return ready;
    }
    if (data.size() > audioBuffer_.size()) {
        return {ClientError::kTooLarge, "sample larger than the audio buffer region"};
    }
    const uint16_t id = nextRequestId();
    std::vector<uint8_t> request = startRequest(id, wire::Command::kDecryptSample);
    wire::ByteWriter writer(request);
    if (!writer.bytes16(kid)) {
        return tooLarge("key id");
    }
    writer.u32(static_cast<uint32_t>(data.size()));
    writer.u64(pts);
    if (!writeCryptoFields(writer, iv, subsamples)) {
        return tooLarge("iv or subsample list");
    }
    copyBytes(audioBuffer_.data(), data.data(), data.size());
    Result<Reply> reply =
        exchange(request, id, options_.replyTimeout, "CDM not up or no decrypter for this key id");
    if (!reply.ok()) {
        return {reply.error(), reply.message()};
    }
    // request id u16 | status u8 | on 1: size u32, pts u64
    wire::ByteReader reader(reply.value().data(), reply.value().size());
    uint16_t skipId;
    uint8_t status;
    reader.readU16(skipId);
    if (!reader.readU8(status)) {
        return malformed("DecryptSample");
    }
    if (status != wire::kStatusOk) {
        return {ClientError::kRefused, "the CDM could not decrypt the sample"};
    }
    uint32_t size;
    uint64_t echoedPts;
    if (!reader.readU32(size) || !reader.readU64(echoedPts) || size != data.size()) {
        return malformed("DecryptSample");
    }
    copyBytes(data.data(), audioBuffer_.data(), data.size());
    return Unit{};
}

Result<std::vector<PacketResult>> WidevineClient::decryptRawData(const std::vector<uint8_t>& kid,
                                                                 std::vector<RawPacket>& packets) {
    if (Result<> ready = checkReady(); !ready.ok()) {
        return {ready.error(), ready.message()};
    }
    if (packets.size() > UINT8_MAX) {
        return {ClientError::kTooLarge, "more packets than the protocol can count"};
    }
    // 64-bit sum: size_t is 32 bits on the target.
    uint64_t total = 0;
    for (const RawPacket& packet : packets) {
        total += packet.data.size();
    }
    if (total > audioBuffer_.size()) {
        return {ClientError::kTooLarge, "packets larger than the audio buffer region"};
    }
    const uint16_t id = nextRequestId();
    std::vector<uint8_t> request = startRequest(id, wire::Command::kDecryptRawData);
    wire::ByteWriter writer(request);
    if (!writer.bytes16(kid)) {
        return {ClientError::kTooLarge, "key id too large for the protocol"};
    }
    writer.u8(static_cast<uint8_t>(packets.size()));
    size_t offset = 0;
    for (const RawPacket& packet : packets) {
        writer.u32(static_cast<uint32_t>(packet.data.size()));
        writer.u64(packet.pts);
        if (!writeCryptoFields(writer, packet.iv, packet.subsamples)) {
            return {ClientError::kTooLarge, "iv or subsample list too large for the protocol"};
        }
        copyBytes(audioBuffer_.data() + offset, packet.data.data(), packet.data.size());
        offset += packet.data.size();
    }
    Result<Reply> reply =
        exchange(request, id, options_.replyTimeout, "CDM not up or no decrypter for this key id");
    if (!reply.ok()) {
        return {reply.error(), reply.message()};
    }
    // request id u16 | count u8 | per packet: status u8, on 1: size u32, pts u64;
    // the list ends after the first 0.
    wire::ByteReader reader(reply.value().data(), reply.value().size());
    uint16_t skipId;
    uint8_t count;
    reader.readU16(skipId);
    if (!reader.readU8(count) || count != packets.size()) {
        return {ClientError::kProtocol, "malformed DecryptRawData reply"};
    }
    std::vector<PacketResult> results;
    for (const RawPacket& packet : packets) {
        PacketResult result;
        uint8_t status;
        if (!reader.readU8(status)) {
            return {ClientError::kProtocol, "malformed DecryptRawData reply"};
        }
        if (status != wire::kStatusOk) {
            results.push_back(result);
            break;
        }
        if (!reader.readU32(result.size) || !reader.readU64(result.pts) ||
            result.size != packet.data.size()) {
            return {ClientError::kProtocol, "malformed DecryptRawData reply"};
        }
        result.ok = true;
        results.push_back(result);
    }
    offset = 0;
    for (size_t i = 0; i < results.size() && results[i].ok; ++i) {
        copyBytes(packets[i].data.data(), audioBuffer_.data() + offset, packets[i].data.size());
        offset += packets[i].data.size();
    }
    return results;
}

}  // namespace widevine
