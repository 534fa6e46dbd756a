/*
 * Gives the C++ client its public surface over a shared connection held in impl_. Each call turns
 * its vectors into borrowed views and passes them, with a ClientConnection member pointer, to that
 * connection, which runs the method and returns its Result unchanged. A moved-from client has a
 * null impl_. forward, flag and the explicit checks turn that into kNotConnected, false, a no-op
 * or a null pointer, and never dereference it. connect and adopt build the ClientConnection first
 * and wrap it in a client only once that has succeeded. The static asserts tie the public
 * constants to the wire protocol's values, so the public header can spell them out without
 * including the protocol.
 */
#include "WidevineClient.h"

#include <string_view>

#include "client/src/RawDataBatch.h"
#include "client/src/SharedConnection.h"
#include "protocol/InitVideoDecoder.h"
#include "protocol/Protocol.h"
#include "protocol/SampleEncryption.h"

namespace widevine {

// The public default path has to equal the path the daemon protocol uses, and a mismatch fails the
// build rather than a connect.
static_assert(std::string_view(WidevineClient::kDefaultSocketPath) == wire::kSocketPath);
// Schemes cross into the wire by their numeric value, so the two enums must keep the same numbers;
// this checks kCbcs.
static_assert(static_cast<int>(Encryption::Scheme::kCbcs) ==
              static_cast<int>(wire::SampleEncryption::Scheme::kCbcs));
// Status codes cross by number as well, so kSchemeRefused must sit at the same value on both
// sides.
static_assert(static_cast<int>(CdmStatus::kSchemeRefused) ==
              static_cast<int>(wire::CdmStatus::kSchemeRefused));
// The public header spells the wire's codec values out: it includes nothing
// of the tree.
static_assert(WidevineClient::kCodecH264 == wire::InitVideoDecoderRequest::kCodecH264);
// The codec byte is passed to initVideoDecoder unchanged, so each public codec must equal the
// request's code for it.
static_assert(WidevineClient::kCodecVp9 == wire::InitVideoDecoderRequest::kCodecVp9);

// Impl is SharedConnection under the name the class declares, and it inherits the constructors
// that take a connection and a start time.
struct WidevineClient::Impl : SharedConnection {
    using SharedConnection::SharedConnection;
};

// A default-constructed client still owns an Impl, so only a client that has been moved from has a
// null impl_.
WidevineClient::WidevineClient() : impl_(std::make_unique<Impl>()) {}
WidevineClient::WidevineClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The destructor and the moves are defaulted here, where Impl is complete, because std::unique_ptr
// needs the full type to delete it.
WidevineClient::~WidevineClient() = default;
WidevineClient::WidevineClient(WidevineClient&&) noexcept = default;
WidevineClient& WidevineClient::operator=(WidevineClient&&) noexcept = default;

namespace {

// This one failure is returned for every call made on a client that has been moved from.
const Failure kNotConnected{ClientError::kNotConnected, "not connected to the daemon"};

// The connection's `method` under its lock; a moved-from client has none.
template <typename Impl, typename Method, typename... Args>
auto forward(Impl* impl, Method method, Args&&... args)
    -> decltype(impl->call(method, std::forward<Args>(args)...)) {
    // impl is null only after a move, and then the connection is never asked. The trailing
    // decltype gives forward the exact Result type of each method.
    if (impl == nullptr) {
        return kNotConnected;
    }
    return impl->call(method, std::forward<Args>(args)...);
}

// A yes or no about the connection; no for a moved-from client.
template <typename Impl, typename Method>
bool flag(Impl* impl, Method method) {
    // The && short-circuits, so the method is never called through a null impl.
    return impl != nullptr && impl->call(method);
}

// Each view points into an inner vector of `list`. The result is valid only while `list` lives and
// no inner vector is resized.
std::vector<ByteView> views(const std::vector<std::vector<uint8_t>>& list) {
    std::vector<ByteView> result;
    result.reserve(list.size());
    for (const std::vector<uint8_t>& bytes : list) {
        result.push_back(view(bytes));
    }
    return result;
}

}  // namespace

// The clock is read before ClientConnection::connect, so the time handed to the shared connection
// includes the connection setup.
Result<WidevineClient> WidevineClient::connect(const std::string& socketPath,
                                               ClientOptions options) {
    const CallStats::Clock::time_point began = CallStats::Clock::now();
    Result<ClientConnection> made = ClientConnection::connect(socketPath, std::move(options));
    // A failure converts straight into Result<WidevineClient>, and no client is built.
    if (!made.ok()) {
        return made.failure();
    }
    return WidevineClient(std::make_unique<Impl>(std::move(made.value()), began));
}

// Takes the same steps as connect, but over a descriptor that is already open.
Result<WidevineClient> WidevineClient::adopt(int fd, ClientOptions options) {
    const CallStats::Clock::time_point began = CallStats::Clock::now();
    Result<ClientConnection> made = ClientConnection::adopt(fd, std::move(options));
    if (!made.ok()) {
        return made.failure();
    }
    return WidevineClient(std::make_unique<Impl>(std::move(made.value()), began));
}

bool WidevineClient::connected() const {
    return flag(impl_.get(), &ClientConnection::connected);
}

// Goes straight to the shared connection rather than through call, and on a moved-from client the
// options are dropped.
void WidevineClient::setRecovery(std::optional<RecoveryOptions> options) {
    if (impl_) {
        impl_->setRecovery(std::move(options));
    }
}

Result<std::optional<DaemonInfo>> WidevineClient::hello() {
    return forward(impl_.get(), &ClientConnection::hello);
}

bool WidevineClient::saidHello() const {
    return flag(impl_.get(), &ClientConnection::saidHello);
}

Result<std::optional<SessionMessage>> WidevineClient::nextMessage() {
    return forward(impl_.get(), &ClientConnection::nextMessage);
}

// The handler is moved into the connection under its lock; a moved-from client discards it.
void WidevineClient::setMessageHandler(MessageHandler handler) {
    if (impl_) {
        impl_->call(&ClientConnection::setMessageHandler, std::move(handler));
    }
}

Result<> WidevineClient::pollMessages() {
    return forward(impl_.get(), &ClientConnection::pollMessages);
}

// The kid is borrowed only for the length of the call.
Result<std::optional<KeyStatusReport>> WidevineClient::keyStatus(const std::vector<uint8_t>& kid) {
    return forward(impl_.get(), &ClientConnection::keyStatus, view(kid));
}

Result<> WidevineClient::initCdm() {
    return forward(impl_.get(), &ClientConnection::initCdm);
}

Result<std::vector<uint8_t>> WidevineClient::initDecrypter(const std::vector<uint8_t>& kid,
                                                           const std::vector<uint8_t>& pssh) {
    return forward(impl_.get(), &ClientConnection::initDecrypter, view(kid), view(pssh));
}

Result<> WidevineClient::license(const std::vector<uint8_t>& kid,
                                 const std::vector<uint8_t>& license) {
    return forward(impl_.get(), &ClientConnection::license, view(kid), view(license));
}

// `list` must outlive the call, because the connection gets a view of it whose elements point into
// `kids`.
Result<std::vector<KeyStatus>> WidevineClient::checkKeys(
    const std::vector<std::vector<uint8_t>>& kids) {
    const std::vector<ByteView> list = views(kids);
    return forward(impl_.get(), &ClientConnection::checkKeys, view(list));
}

Result<> WidevineClient::initVideoDecoder(uint8_t codec,
                                          uint16_t width,
                                          uint16_t height,
                                          const std::vector<uint8_t>& extraData,
                                          const std::vector<uint8_t>& kid) {
    return forward(impl_.get(), &ClientConnection::initVideoDecoder, codec, width, height,
                   view(extraData), view(kid));
}

Result<std::optional<FrameReport>> WidevineClient::decodeVideo(
    const std::vector<uint8_t>& frame,
    uint64_t pts,
    const std::vector<uint8_t>& iv,
    const std::vector<Subsample>& subsamples) {
    // The overload without an encryption passes a default-constructed Encryption.
    return decodeVideo(frame, pts, iv, subsamples, Encryption{});
}

Result<std::optional<FrameReport>> WidevineClient::decodeVideo(
    const std::vector<uint8_t>& frame,
    uint64_t pts,
    const std::vector<uint8_t>& iv,
    const std::vector<Subsample>& subsamples,
    const Encryption& encryption) {
    return forward(impl_.get(), &ClientConnection::decodeVideo, view(frame), pts, view(iv),
                   view(subsamples), encryption);
}

// No frame bytes are passed here, only frameSize together with the iv and the subsamples.
Result<std::optional<FrameReport>> WidevineClient::decodeVideoInPlace(
    uint32_t frameSize,
    uint64_t pts,
    const std::vector<uint8_t>& iv,
    const std::vector<Subsample>& subsamples) {
    return decodeVideoInPlace(frameSize, pts, iv, subsamples, Encryption{});
}

Result<std::optional<FrameReport>> WidevineClient::decodeVideoInPlace(
    uint32_t frameSize,
    uint64_t pts,
    const std::vector<uint8_t>& iv,
    const std::vector<Subsample>& subsamples,
    const Encryption& encryption) {
    return forward(impl_.get(), &ClientConnection::decodeVideoInPlace, frameSize, pts, view(iv),
                   view(subsamples), encryption);
}

Result<std::optional<FrameReport>> WidevineClient::drainVideo() {
    return forward(impl_.get(), &ClientConnection::drainVideo);
}

Result<> WidevineClient::resetVideoDecoder() {
    return forward(impl_.get(), &ClientConnection::resetVideoDecoder);
}

Result<> WidevineClient::decryptSample(const std::vector<uint8_t>& kid,
                                       std::vector<uint8_t>& data,
                                       uint64_t pts,
                                       const std::vector<uint8_t>& iv,
                                       const std::vector<Subsample>& subsamples) {
    return decryptSample(kid, data, pts, iv, subsamples, Encryption{});
}

Result<> WidevineClient::decryptSample(const std::vector<uint8_t>& kid,
                                       std::vector<uint8_t>& data,
                                       uint64_t pts,
                                       const std::vector<uint8_t>& iv,
                                       const std::vector<Subsample>& subsamples,
                                       const Encryption& encryption) {
    // data is handed over as a mutable span, so the connection can write the result back into the
    // caller's vector. Its size stays fixed for the call.
    return forward(impl_.get(), &ClientConnection::decryptSample, view(kid),
                   Span<uint8_t>{data.data(), data.size()}, pts, view(iv), view(subsamples),
                   encryption);
}

Result<std::vector<PacketResult>> WidevineClient::decryptRawData(const std::vector<uint8_t>& kid,
                                                                 std::vector<RawPacket>& packets) {
    // Without a list, an empty encryption vector is passed.
    return decryptRawData(kid, packets, {});
}

Result<std::vector<PacketResult>> WidevineClient::decryptRawData(
    const std::vector<uint8_t>& kid,
    std::vector<RawPacket>& packets,
    const std::vector<Encryption>& encryptions) {
    // Checked by hand because decryptRawData is called on impl_ directly rather than through
    // forward.
    if (!impl_) {
        return kNotConnected;
    }
    // Each PacketView borrows its packet's data mutably, plus the iv and subsamples, so `packets`
    // must stay unchanged until the call returns.
    std::vector<PacketView> list;
    list.reserve(packets.size());
    for (RawPacket& packet : packets) {
        list.push_back({{packet.data.data(), packet.data.size()},
                        packet.pts,
                        view(packet.iv),
                        view(packet.subsamples)});
    }
    return impl_->decryptRawData(view(kid), view(list), view(encryptions));
}

size_t WidevineClient::packetsInCall(const std::vector<uint8_t>& kid,
                                     const std::vector<RawPacket>& packets,
                                     size_t first) {
    return packetsInCall(kid, packets, {}, first);
}

size_t WidevineClient::packetsInCall(const std::vector<uint8_t>& kid,
                                     const std::vector<RawPacket>& packets,
                                     const std::vector<Encryption>& encryptions,
                                     size_t first) {
    // An empty list means no per-packet key ids. If the list is shorter than packets, every packet
    // past its end counts a key id size of 0.
    const bool listed = !encryptions.empty();
    // The batch is local: it only works out what fits in one call and sends nothing.
    RawDataBatch batch(kid.size(), listed);
    for (size_t i = first; i < packets.size(); ++i) {
        const RawPacket& packet = packets[i];
        const size_t keyIdSize = listed && i < encryptions.size() ? encryptions[i].keyId.size() : 0;
        // Stopping at the first packet that is refused keeps the counted packets a contiguous run
        // starting at `first`.
        if (!batch.add(packet.data.size(), packet.iv.size(), packet.subsamples.size(), keyIdSize)) {
            break;
        }
    }
    return batch.packets();
}

uint8_t* WidevineClient::videoInput() const {
    // Goes through unlocked() rather than call to read the region pointer.
    return impl_ ? impl_->unlocked().videoInput() : nullptr;
}

const uint8_t* WidevineClient::videoOutput() const {
    return impl_ ? impl_->unlocked().videoOutput() : nullptr;
}

size_t WidevineClient::videoOutputSize() const {
    return impl_ ? impl_->unlocked().videoOutputSize() : 0;
}

}  // namespace widevine
