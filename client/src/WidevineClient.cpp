#include "WidevineClient.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "client/src/ClientConnection.h"
#include "client/src/RawDataBatch.h"
#include "protocol/Protocol.h"

namespace widevine {

static_assert(std::string_view(WidevineClient::kDefaultSocketPath) == wire::kSocketPath);

// The connection and the lock that serialises its calls; recursive, so that
// a message handler may call back in on its own thread.
struct WidevineClient::Impl {
    explicit Impl(ClientConnection made = {}) : connection(std::move(made)) {}

    std::recursive_mutex lock;
    ClientConnection connection;
};

WidevineClient::WidevineClient() : impl_(std::make_unique<Impl>()) {}
WidevineClient::WidevineClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WidevineClient::~WidevineClient() = default;
WidevineClient::WidevineClient(WidevineClient&&) noexcept = default;
WidevineClient& WidevineClient::operator=(WidevineClient&&) noexcept = default;

namespace {

template <typename T>
Result<T> notConnected() {
    return {ClientError::kNotConnected, "not connected to the daemon"};
}

// Runs `call` on the connection under the lock; a moved-from client has none.
template <typename Impl, typename Call>
auto locked(Impl* impl, Call&& call) -> decltype(call(impl->connection)) {
    if (impl == nullptr) {
        return {ClientError::kNotConnected, "not connected to the daemon"};
    }
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    return call(impl->connection);
}

// A yes or no about the connection; no for a moved-from client.
template <typename Impl, typename Question>
bool flag(Impl* impl, Question&& question) {
    if (impl == nullptr) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> guard(impl->lock);
    return question(impl->connection);
}

}  // namespace

Result<WidevineClient> WidevineClient::connect(const std::string& socketPath,
                                               ClientOptions options) {
    Result<ClientConnection> made = ClientConnection::connect(socketPath, std::move(options));
    if (!made.ok()) {
        return made.failure();
    }
    return WidevineClient(std::make_unique<Impl>(std::move(made.value())));
}

Result<WidevineClient> WidevineClient::adopt(int fd, ClientOptions options) {
    Result<ClientConnection> made = ClientConnection::adopt(fd, std::move(options));
    if (!made.ok()) {
        return made.failure();
    }
    return WidevineClient(std::make_unique<Impl>(std::move(made.value())));
}

bool WidevineClient::connected() const {
    return flag(impl_.get(), [](const ClientConnection& c) { return c.connected(); });
}

Result<std::optional<DaemonInfo>> WidevineClient::hello() {
    return locked(impl_.get(), [&](ClientConnection& c) { return c.hello(); });
}

bool WidevineClient::saidHello() const {
    return flag(impl_.get(), [](const ClientConnection& c) { return c.saidHello(); });
}

Result<std::optional<SessionMessage>> WidevineClient::nextMessage() {
    return locked(impl_.get(), [&](ClientConnection& c) { return c.nextMessage(); });
}

void WidevineClient::setMessageHandler(MessageHandler handler) {
    if (impl_) {
        std::lock_guard<std::recursive_mutex> guard(impl_->lock);
        impl_->connection.setMessageHandler(std::move(handler));
    }
}

Result<> WidevineClient::pollMessages() {
    return locked(impl_.get(), [&](ClientConnection& c) { return c.pollMessages(); });
}

Result<std::optional<KeyStatusReport>> WidevineClient::keyStatus(const std::vector<uint8_t>& kid) {
    return locked(impl_.get(), [&](ClientConnection& c) { return c.keyStatus(kid); });
}

Result<> WidevineClient::initCdm() {
    return locked(impl_.get(), [&](ClientConnection& c) { return c.initCdm(); });
}

Result<std::vector<uint8_t>> WidevineClient::initDecrypter(const std::vector<uint8_t>& kid,
                                                           const std::vector<uint8_t>& pssh) {
    return locked(impl_.get(), [&](ClientConnection& c) { return c.initDecrypter(kid, pssh); });
}

Result<> WidevineClient::license(const std::vector<uint8_t>& kid,
                                 const std::vector<uint8_t>& license) {
    return locked(impl_.get(), [&](ClientConnection& c) { return c.license(kid, license); });
}

Result<std::vector<KeyStatus>> WidevineClient::checkKeys(
    const std::vector<std::vector<uint8_t>>& kids) {
    return locked(impl_.get(), [&](ClientConnection& c) { return c.checkKeys(kids); });
}

Result<> WidevineClient::initVideoDecoder(uint8_t codec,
                                          uint16_t width,
                                          uint16_t height,
                                          const std::vector<uint8_t>& extraData,
                                          const std::vector<uint8_t>& kid) {
    return locked(impl_.get(), [&](ClientConnection& c) {
        return c.initVideoDecoder(codec, width, height, extraData, kid);
    });
}

Result<std::optional<FrameReport>> WidevineClient::decodeVideo(
    const std::vector<uint8_t>& frame,
    uint64_t pts,
    const std::vector<uint8_t>& iv,
    const std::vector<Subsample>& subsamples) {
    return locked(impl_.get(),
                  [&](ClientConnection& c) { return c.decodeVideo(frame, pts, iv, subsamples); });
}

Result<std::optional<FrameReport>> WidevineClient::decodeVideoInPlace(
    uint32_t frameSize,
    uint64_t pts,
    const std::vector<uint8_t>& iv,
    const std::vector<Subsample>& subsamples) {
    return locked(impl_.get(), [&](ClientConnection& c) {
        return c.decodeVideoInPlace(frameSize, pts, iv, subsamples);
    });
}

Result<std::optional<FrameReport>> WidevineClient::drainVideo() {
    return locked(impl_.get(), [&](ClientConnection& c) { return c.drainVideo(); });
}

Result<> WidevineClient::resetVideoDecoder() {
    return locked(impl_.get(), [&](ClientConnection& c) { return c.resetVideoDecoder(); });
}

Result<> WidevineClient::decryptSample(const std::vector<uint8_t>& kid,
                                       std::vector<uint8_t>& data,
                                       uint64_t pts,
                                       const std::vector<uint8_t>& iv,
                                       const std::vector<Subsample>& subsamples) {
    return locked(impl_.get(), [&](ClientConnection& c) {
        return c.decryptSample(kid, data, pts, iv, subsamples);
    });
}

Result<std::vector<PacketResult>> WidevineClient::decryptRawData(const std::vector<uint8_t>& kid,
                                                                 std::vector<RawPacket>& packets) {
    if (!impl_) {
        return notConnected<std::vector<PacketResult>>();
    }
    // Each call takes the lock on its own: video may go between them.
    std::vector<PacketResult> results;
    size_t first = 0;
    do {
        const size_t end = first + packetsInCall(kid, packets, first);
        std::vector<RawPacket> batch(std::make_move_iterator(packets.begin() + first),
                                     std::make_move_iterator(packets.begin() + end));
        Result<std::vector<PacketResult>> done = [&] {
            std::lock_guard<std::recursive_mutex> guard(impl_->lock);
            return impl_->connection.decryptRawData(kid, batch);
        }();
        std::move(batch.begin(), batch.end(), packets.begin() + first);
        if (!done.ok()) {
            return done;
        }
        results.insert(results.end(), done.value().begin(), done.value().end());
        if (done.value().size() < batch.size() || (!batch.empty() && !done.value().back().ok)) {
            break;
        }
        first = end;
    } while (first < packets.size());
    return results;
}

size_t WidevineClient::packetsInCall(const std::vector<uint8_t>& kid,
                                     const std::vector<RawPacket>& packets,
                                     size_t first) {
    RawDataBatch batch(kid.size());
    for (size_t i = first; i < packets.size(); ++i) {
        const RawPacket& packet = packets[i];
        if (!batch.add(packet.data.size(), packet.iv.size(), packet.subsamples.size())) {
            break;
        }
    }
    return batch.packets();
}

uint8_t* WidevineClient::videoInput() const {
    return impl_ ? impl_->connection.videoInput() : nullptr;
}

const uint8_t* WidevineClient::videoOutput() const {
    return impl_ ? impl_->connection.videoOutput() : nullptr;
}

size_t WidevineClient::videoOutputSize() const {
    return impl_ ? impl_->connection.videoOutputSize() : 0;
}

}  // namespace widevine
