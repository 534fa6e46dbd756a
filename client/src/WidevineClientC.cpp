/*
 * Exposes the client as a C API through an opaque widevine_client handle. Each entry point checks
 * its pointer arguments, wraps the caller's pointer and length pairs as views, and runs the
 * matching ClientConnection method through the handle's SharedConnection. The Result then becomes
 * a WIDEVINE_ code plus a per-thread error text. onHandle and guarded wrap the calls on a handle,
 * so a null handle yields WIDEVINE_ERR_ARGUMENT and any exception becomes a code. Outputs of
 * variable size report the size they need whenever they return WIDEVINE_ERR_TOO_LARGE, so the
 * caller can retry with more room. Options set on the handle take effect at the next connect or
 * adopt, and recovery callbacks are wrapped in lambdas that capture the handle.
 */
#include "widevine_client.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "LicenseFetcher.h"
#include "Picture.h"
#include "WidevineClient.h"
#include "client/src/ClearKey.h"
#include "client/src/FrameKind.h"
#include "client/src/SharedConnection.h"
#include "client/src/Span.h"

using widevine::ByteView;
using widevine::ClientConnection;
using widevine::Span;

// Codecs and schemes pass between the C header and the C++ client by value, so their constants
// must match.
static_assert(WIDEVINE_CODEC_H264 == widevine::WidevineClient::kCodecH264);
static_assert(WIDEVINE_CODEC_VP9 == widevine::WidevineClient::kCodecVp9);
// encryptionOf casts the C scheme integer straight to the enum, which relies on these three
// equalities.
static_assert(WIDEVINE_SCHEME_CLEAR == static_cast<int>(widevine::Encryption::Scheme::kClear));
static_assert(WIDEVINE_SCHEME_CENC == static_cast<int>(widevine::Encryption::Scheme::kCenc));
static_assert(WIDEVINE_SCHEME_CBCS == static_cast<int>(widevine::Encryption::Scheme::kCbcs));

// Forwarding only: pointer+length pairs become views of the caller's bytes,
// results become codes. The connection serialises the calls of several
// threads itself.
struct widevine_client {
    // Each successful connect or adopt replaces this connection wholesale.
    widevine::SharedConnection connection;
    // These options are copied into every later connect and adopt; changing them does not alter a
    // connection that is already live.
    widevine::ClientOptions options;
    // A session message the caller's buffers could not take yet.
    std::mutex messageLock;
    // Keeps a message whose kid or body did not fit the caller's buffers. The next call hands it
    // out before fetching another, so no message is lost.
    std::optional<widevine::SessionMessage> pendingMessage;
};

namespace {

// Each thread sees the error of its own last call, as with errno; a fixed
// buffer, so that reporting even out of memory allocates nothing.
struct ErrorSlot {
    // Records which handle set the text. widevine_client_error shows the text only to that handle,
    // so another handle on the same thread reads "".
    const widevine_client* owner = nullptr;
    // Messages longer than 255 characters are cut short, and snprintf always terminates the
    // buffer.
    char text[256] = {};
};
thread_local ErrorSlot lastError;

// Copying through "%s" keeps any % in a message from being read as a format.
void setError(const widevine_client* handle, const char* text) noexcept {
    lastError.owner = handle;
    std::snprintf(lastError.text, sizeof lastError.text, "%s", text);
}

void setError(const widevine_client* handle, const std::string& text) noexcept {
    setError(handle, text.c_str());
}

// Maps each ClientError to its C code, with kNone becoming WIDEVINE_OK.
int codeOf(widevine::ClientError error) {
    switch (error) {
        case widevine::ClientError::kNone:
            return WIDEVINE_OK;
        case widevine::ClientError::kNotConnected:
            return WIDEVINE_ERR_NOT_CONNECTED;
        case widevine::ClientError::kRegion:
            return WIDEVINE_ERR_REGION;
        case widevine::ClientError::kTimeout:
            return WIDEVINE_ERR_TIMEOUT;
        case widevine::ClientError::kDisconnected:
            return WIDEVINE_ERR_DISCONNECTED;
        case widevine::ClientError::kRefused:
            return WIDEVINE_ERR_REFUSED;
        case widevine::ClientError::kProtocol:
            return WIDEVINE_ERR_PROTOCOL;
        case widevine::ClientError::kTooLarge:
            return WIDEVINE_ERR_TOO_LARGE;
        case widevine::ClientError::kNoKey:
            return WIDEVINE_ERR_NO_KEY;
        case widevine::ClientError::kUnsupported:
            return WIDEVINE_ERR_UNSUPPORTED;
    }
    // A value outside the listed enumerators falls out of the switch and is reported as a protocol
    // error.
    return WIDEVINE_ERR_PROTOCOL;
}

// NULL is the default; a key id must be readable, a scheme one of the three.
bool validEncryption(const widevine_encryption* encryption) {
    // A key id of size 0 may have a null pointer. The crypt and skip block counts are not checked
    // here.
    return encryption == nullptr ||
           (encryption->scheme <= WIDEVINE_SCHEME_CBCS &&
            (encryption->key_id != nullptr || encryption->key_id_size == 0));
}

// A null encryption gives the default Encryption, the same one the C++ overloads without an
// encryption use.
widevine::Encryption encryptionOf(const widevine_encryption* encryption) {
    widevine::Encryption out;
    if (encryption != nullptr) {
        out.scheme = static_cast<widevine::Encryption::Scheme>(encryption->scheme);
        out.cryptBlocks = encryption->crypt_blocks;
        out.skipBlocks = encryption->skip_blocks;
        // validEncryption has already ruled out a null key_id with a non-zero size, so a null
        // pointer here always copies nothing.
        out.keyId.assign(encryption->key_id, encryption->key_id + encryption->key_id_size);
    }
    return out;
}

template <typename T>
int finish(widevine_client* handle, const widevine::Result<T>& result) {
    // Success stores an empty text for this handle, so an older message does not linger after a
    // call that worked.
    setError(handle, result.ok() ? std::string() : result.message());
    return codeOf(result.error());
}

// Used for null outputs and for pointer and size pairs that do not agree.
int badArgument(widevine_client* handle) {
    setError(handle, "invalid argument");
    return WIDEVINE_ERR_ARGUMENT;
}

// No pointer is no bytes, whatever the size says.
ByteView bytes(const uint8_t* data, size_t size) {
    // For example, bytes(nullptr, 16) is an empty view, so a null kid with a size is sent as no
    // kid.
    return data == nullptr ? ByteView() : ByteView{data, size};
}

// Null entries give an empty table whatever count says.
std::vector<widevine::Subsample> subsampleList(const widevine_subsample* entries, size_t count) {
    std::vector<widevine::Subsample> list;
    for (size_t i = 0; entries != nullptr && i < count; ++i) {
        list.push_back({entries[i].clear_bytes, entries[i].crypto_bytes});
    }
    return list;
}

// hasFrame is written only on success, and *report only when a frame came back; otherwise report
// keeps what the caller had.
int frameResult(widevine_client* handle,
                const widevine::Result<std::optional<widevine::FrameReport>>& result,
                int* hasFrame,
                widevine_frame_report* report) {
    if (result.ok()) {
        *hasFrame = result.value().has_value() ? 1 : 0;
        if (result.value()) {
            const widevine::FrameReport& frame = *result.value();
            *report = {frame.size, frame.timestampUs, frame.yStride, frame.width, frame.height};
        }
    }
    return finish(handle, result);
}

// Copies `value` out when it fits; *size says what it needs either way.
int copyOut(widevine_client* handle,
            const std::vector<uint8_t>& value,
            uint8_t* out,
            size_t capacity,
            size_t* size,
            const char* tooSmall = "buffer too small") {
    *size = value.size();
    // The size is written before the check, so a caller told TOO_LARGE knows how much to allocate.
    // For example, a need of 300 bytes with a capacity of 256 sets *size to 300, copies nothing
    // and returns WIDEVINE_ERR_TOO_LARGE.
    if (value.size() > capacity) {
        setError(handle, tooSmall);
        return WIDEVINE_ERR_TOO_LARGE;
    }
    // An empty value skips memcpy, so out may be null when capacity is 0.
    if (!value.empty()) {
        std::memcpy(out, value.data(), value.size());
    }
    // Success clears this thread's text for the handle.
    setError(handle, "");
    return WIDEVINE_OK;
}

int licenseResult(widevine_client* handle,
                  const widevine::Result<std::vector<uint8_t>>& result,
                  uint8_t* license,
                  size_t capacity,
                  size_t* licenseSize) {
    // A failure keeps its own code and message, and *licenseSize is left unwritten.
    if (!result.ok()) {
        return finish(handle, result);
    }
    return copyOut(handle, result.value(), license, capacity, licenseSize);
}

// A fixed literal, so reporting that memory ran out needs no allocation.
constexpr const char* kOutOfMemory = "out of memory";

// No exception may leave a C entry point: each becomes a code and a message.
template <typename Body>
int guarded(widevine_client* handle, Body&& body) noexcept {
    // body returns the code. Each catch below records a text only when there is a handle to own
    // it.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        if (handle != nullptr) {
            setError(handle, kOutOfMemory);
        }
        return WIDEVINE_ERR_NO_MEMORY;
    } catch (const std::exception& e) {
        if (handle != nullptr) {
            // The message is formatted directly into the thread's slot, without building a
            // std::string.
            std::snprintf(lastError.text, sizeof lastError.text, "internal error: %s", e.what());
            lastError.owner = handle;
        }
        return WIDEVINE_ERR_INTERNAL;
    } catch (...) {
        if (handle != nullptr) {
            setError(handle, "internal error");
        }
        return WIDEVINE_ERR_INTERNAL;
    }
}

// A call on a handle; without one there is nowhere to say why.
template <typename Body>
int onHandle(widevine_client* handle, Body&& body) noexcept {
    // The null check runs inside guarded. A null handle returns WIDEVINE_ERR_ARGUMENT with no text
    // set, since widevine_client_error(NULL) has its own fixed answer.
    return guarded(handle,
                   [&]() -> int { return handle == nullptr ? WIDEVINE_ERR_ARGUMENT : body(); });
}

// What the license calls share: their checks, the fetcher made from
// `source` (a malformed one is the caller's mistake), the answer copied out.
template <typename MakeFetcher>
int fetchLicense(widevine_client* client,
                 const char* source,
                 const uint8_t* challenge,
                 size_t challengeSize,
                 uint8_t* license,
                 size_t capacity,
                 size_t* licenseSize,
                 MakeFetcher&& makeFetcher) {
    return onHandle(client, [&]() -> int {
        // All argument checks come before any fetcher is made. A null license buffer is allowed
        // only with capacity 0, for asking the size.
        if (source == nullptr || licenseSize == nullptr || (license == nullptr && capacity != 0) ||
            (challenge == nullptr && challengeSize != 0)) {
            return badArgument(client);
        }
        // A source the fetcher cannot be made from is the caller's argument error, and the
        // fetcher's own message is kept.
        widevine::Result<widevine::LicenseFetcher> fetcher = makeFetcher(source);
        if (!fetcher.ok()) {
            setError(client, fetcher.message());
            return WIDEVINE_ERR_ARGUMENT;
        }
        // The challenge is copied into an owned vector for the fetcher. Its answer goes through
        // licenseResult, so a short buffer gives TOO_LARGE along with the needed size.
        return licenseResult(client, fetcher.value()(owned(bytes(challenge, challengeSize))),
                             license, capacity, licenseSize);
    });
}

}  // namespace

extern "C" {

widevine_client* widevine_client_create(void) {
    // The handle's members allocate too, not only the handle.
    try {
        // Any exception gives NULL, and no error text is recorded because there is no handle yet.
        return new widevine_client();
    } catch (...) {
        return nullptr;
    }
}

void widevine_client_destroy(widevine_client* client) {
    // delete on NULL does nothing, so destroying a null handle is allowed.
    delete client;
}

const char* widevine_client_error(const widevine_client* client) {
    // A fixed text for NULL, since no handle can own the thread's slot.
    if (client == nullptr) {
        return "no client";
    }
    // Empty when this thread's last error came from another handle or when none was recorded.
    return lastError.owner == client ? lastError.text : "";
}

int widevine_client_connect(widevine_client* client, const char* socket_path) {
    // The connection is replaced only on success, so a failed connect leaves any current
    // connection in place.
    return onHandle(client, [&]() -> int {
        // The clock is read before connecting, and the time is handed over with the new
        // connection.
        const auto began = widevine::CallStats::Clock::now();
        // A NULL path selects the client's default socket path.
        auto result = ClientConnection::connect(
            socket_path == nullptr ? widevine::WidevineClient::kDefaultSocketPath : socket_path,
            client->options);
        if (result.ok()) {
            client->connection.replace(std::move(result.value()), began);
        }
        return finish(client, result);
    });
}

int widevine_client_adopt(widevine_client* client,
                          int fd,
                          const char* video_input_name,
                          const char* video_output_name,
                          const char* audio_buffer_name) {
    return onHandle(client, [&]() -> int {
        // The names are overridden on a copy, so they apply to this adopt only and client->options
        // keeps its own names.
        widevine::ClientOptions options = client->options;
        if (video_input_name != nullptr) {
            options.videoInputName = video_input_name;
        }
        if (video_output_name != nullptr) {
            options.videoOutputName = video_output_name;
        }
        if (audio_buffer_name != nullptr) {
            options.audioBufferName = audio_buffer_name;
        }
        const auto began = widevine::CallStats::Clock::now();
        // Follows the same rule as connect: a failed adopt keeps the current connection.
        auto result = ClientConnection::adopt(fd, options);
        if (result.ok()) {
            client->connection.replace(std::move(result.value()), began);
        }
        return finish(client, result);
    });
}

void widevine_client_set_timeout_ms(widevine_client* client, uint32_t timeout_ms) {
    // Applies to later connections; InitDecrypter keeps its longer wait.
    if (client != nullptr) {
        // The value is stored as given, with no range applied, including 0.
        client->options.replyTimeout = std::chrono::milliseconds(timeout_ms);
    }
}

int widevine_client_set_recovery(widevine_client* client, const widevine_recovery* recovery) {
    return onHandle(client, [&]() -> int {
        // NULL passes std::nullopt to the connection and still reports WIDEVINE_OK.
        if (recovery == nullptr) {
            client->connection.setRecovery(std::nullopt);
            return finish(client, widevine::Result<>(widevine::Unit{}));
        }
        // The struct is copied, so the lambdas below capture it by value and never read the
        // caller's struct after this call returns.
        const widevine_recovery config = *recovery;
        widevine::RecoveryOptions options;
        // Each zero field leaves the matching RecoveryOptions default in place.
        if (config.max_recoveries != 0) {
            options.maxRecoveries = config.max_recoveries;
        }
        if (config.window_ms != 0) {
            options.window = std::chrono::milliseconds(config.window_ms);
        }
        if (config.max_replay_bytes != 0) {
            options.maxReplayBytes = config.max_replay_bytes;
        }
        if (config.license != nullptr) {
            // The C callback is wrapped together with the raw handle, and that handle is the one
            // that owns the connection holding these options.
            options.license = [client, config](const std::vector<uint8_t>& kid,
                                               const std::vector<uint8_t>& challenge)
                -> widevine::Result<std::vector<uint8_t>> {
                // Starts from a 64 KiB buffer and allows one retry.
                std::vector<uint8_t> license(64 * 1024);
                // The first round uses 64 KiB. If the callback returns TOO_LARGE and asks for,
                // say, 100000 bytes, the buffer grows to 100000 and the callback is called once
                // more.
                for (int round = 0; round < 2; ++round) {
                    size_t size = 0;
                    const int code = config.license(client, config.user, kid.data(), kid.size(),
                                                    challenge.data(), challenge.size(),
                                                    license.data(), license.size(), &size);
                    // A reported size beyond the buffer, even with WIDEVINE_OK, does not count as
                    // success and falls to the refusal below.
                    if (code == WIDEVINE_OK && size <= license.size()) {
                        license.resize(size);
                        return license;
                    }
                    // Any other code, or TOO_LARGE without asking for more room, is refused, and
                    // the callback's code goes into the message.
                    if (code != WIDEVINE_ERR_TOO_LARGE || size <= license.size()) {
                        return {widevine::ClientError::kRefused,
                                "the license callback failed (" + std::to_string(code) + ")"};
                    }
                    license.resize(size);
                }
                // Reached only when the second round also asked for more room than it was given.
                return {widevine::ClientError::kRefused, "the license callback kept growing"};
            };
        }
        if (config.recovered != nullptr) {
            // The report is rebuilt as a C struct on the stack, and cause points into the report's
            // string, so both are valid only during the callback.
            options.recovered = [client, config](const widevine::RecoveryReport& report) {
                using std::chrono::microseconds;
                const auto us = [](microseconds time) {
                    // Durations are passed as whole microsecond counts, cast to unsigned.
                    return static_cast<uint64_t>(time.count());
                };
                widevine_recovery_report out{};
                out.cause = report.cause.c_str();
                out.stall_us = us(report.stall);
                out.reconnect_us = us(report.reconnect);
                out.bring_up_us = us(report.bringUp);
                out.licenses_us = us(report.licenses);
                out.decoder_us = us(report.decoder);
                out.replay_us = us(report.replay);
                out.replayed_frames = report.replayedFrames;
                out.replayed_bytes = report.replayedBytes;
                out.dropped_pictures = report.droppedPictures;
                out.lost_pictures = report.lostPictures;
                out.replay_complete = report.replayComplete ? 1 : 0;
                out.attempts = report.attempts;
                config.recovered(client, config.user, &out);
            };
        }
        client->connection.setRecovery(std::move(options));
        return finish(client, widevine::Result<>(widevine::Unit{}));
    });
}

int widevine_client_hello(widevine_client* client, int* supported) {
    return onHandle(client, [&]() -> int {
        if (supported == nullptr) {
            return badArgument(client);
        }
        // *supported is 1 only when hello succeeds and returns daemon info. A failure or an empty
        // answer sets 0.
        auto result = client->connection.call(&ClientConnection::hello);
        *supported = result.ok() && result.value() ? 1 : 0;
        return finish(client, result);
    });
}

uint16_t widevine_client_revision(widevine_client* client) {
    // A NULL handle gives revision 0 and records no text.
    return client == nullptr ? 0 : client->connection.call(&ClientConnection::revision);
}

int widevine_client_stats_enabled(const widevine_client* client) {
    // Returns 1 only when the connection exposes stats.
    return client != nullptr && client->connection.stats() != nullptr ? 1 : 0;
}

void widevine_client_stats_wait_began(widevine_client* client, uint64_t monotonic_ns) {
    if (client != nullptr && client->connection.stats() != nullptr) {
        // The nanoseconds are taken as the stats clock's time since its epoch; duration_cast
        // truncates when that clock is coarser. Without stats this does nothing.
        client->connection.stats()->waitBegan(widevine::CallStats::Clock::time_point(
            std::chrono::duration_cast<widevine::CallStats::Clock::duration>(
                std::chrono::nanoseconds(monotonic_ns))));
    }
}

int widevine_client_next_message(widevine_client* client,
                                 int* has_message,
                                 uint8_t* type,
                                 uint8_t* kid,
                                 size_t kid_capacity,
                                 size_t* kid_size,
                                 uint8_t* message,
                                 size_t message_capacity,
                                 size_t* message_size) {
    return onHandle(client, [&]() -> int {
        if (has_message == nullptr || type == nullptr || kid_size == nullptr ||
            message_size == nullptr || (kid == nullptr && kid_capacity != 0) ||
            (message == nullptr && message_capacity != 0)) {
            return badArgument(client);
        }
        *has_message = 0;
        *type = 0;
        *kid_size = 0;
        *message_size = 0;
        // The lock spans the fetch and the copy, so two threads cannot both take the pending
        // message or fetch past it.
        std::lock_guard<std::mutex> guard(client->messageLock);
        if (!client->pendingMessage) {
            // A fetch happens only when nothing is pending. A failure or no message returns with
            // *has_message left at 0.
            auto result = client->connection.call(&ClientConnection::nextMessage);
            if (!result.ok() || !result.value()) {
                return finish(client, result);
            }
            client->pendingMessage = std::move(result.value());
        }
        const widevine::SessionMessage& pending = *client->pendingMessage;
        *kid_size = pending.kid.size();
        *message_size = pending.body.size();
        // Both sizes are written and the message stays pending, so a retry with buffers at least
        // this large gets the same message. For example, a 16-byte kid against kid_capacity 8
        // gives *kid_size 16 and WIDEVINE_ERR_TOO_LARGE.
        if (pending.kid.size() > kid_capacity || pending.body.size() > message_capacity) {
            setError(client, "key id or message buffer too small");
            return WIDEVINE_ERR_TOO_LARGE;
        }
        *has_message = 1;
        *type = pending.type;
        if (!pending.kid.empty()) {
            std::memcpy(kid, pending.kid.data(), pending.kid.size());
        }
        if (!pending.body.empty()) {
            std::memcpy(message, pending.body.data(), pending.body.size());
        }
        // The pending message is cleared only after both copies are done.
        client->pendingMessage.reset();
        setError(client, "");
        return WIDEVINE_OK;
    });
}

int widevine_client_init_cdm(widevine_client* client) {
    return onHandle(client, [&]() -> int {
        return finish(client, client->connection.call(&ClientConnection::initCdm));
    });
}

int widevine_client_init_decrypter(widevine_client* client,
                                   const uint8_t* kid,
                                   size_t kid_size,
                                   const uint8_t* pssh,
                                   size_t pssh_size,
                                   uint8_t* challenge,
                                   size_t challenge_capacity,
                                   size_t* challenge_size) {
    return onHandle(client, [&]() -> int {
        // kid and pssh may be NULL, and bytes() makes them empty views.
        if (challenge_size == nullptr || (challenge == nullptr && challenge_capacity != 0)) {
            return badArgument(client);
        }
        auto result = client->connection.call(&ClientConnection::initDecrypter,
                                              bytes(kid, kid_size), bytes(pssh, pssh_size));
        if (!result.ok()) {
            return finish(client, result);
        }
        // The challenge goes through copyOut: a short buffer gives TOO_LARGE, the needed size, and
        // this more specific message.
        return copyOut(client, result.value(), challenge, challenge_capacity, challenge_size,
                       "challenge buffer too small");
    });
}

int widevine_client_license(widevine_client* client,
                            const uint8_t* kid,
                            size_t kid_size,
                            const uint8_t* license,
                            size_t license_size) {
    return onHandle(client, [&]() -> int {
        // No argument checks here; a null pointer becomes an empty view whatever its size.
        return finish(client,
                      client->connection.call(&ClientConnection::license, bytes(kid, kid_size),
                                              bytes(license, license_size)));
    });
}

int widevine_client_check_keys(widevine_client* client,
                               const uint8_t* const* kids,
                               const size_t* kid_sizes,
                               size_t count,
                               uint8_t* usable) {
    return onHandle(client, [&]() -> int {
        // With a count of 0, all three arrays may be NULL.
        if (count != 0 && (kids == nullptr || kid_sizes == nullptr || usable == nullptr)) {
            return badArgument(client);
        }
        std::vector<ByteView> list;
        for (size_t i = 0; i < count; ++i) {
            // Each null kid becomes an empty view in the list.
            list.push_back(bytes(kids[i], kid_sizes[i]));
        }
        auto result = client->connection.call(&ClientConnection::checkKeys, view(list));
        if (result.ok()) {
            for (size_t i = 0; i < count; ++i) {
                // usable gets one byte per kid, 1 or 0, in the order the kids were given.
                usable[i] = result.value()[i].usable ? 1 : 0;
            }
        }
        return finish(client, result);
    });
}

int widevine_client_init_video_decoder(widevine_client* client,
                                       uint8_t codec,
                                       uint16_t width,
                                       uint16_t height,
                                       const uint8_t* extra_data,
                                       size_t extra_data_size,
                                       const uint8_t* kid,
                                       size_t kid_size) {
    return onHandle(client, [&]() -> int {
        // The codec and the dimensions are passed on unchecked.
        return finish(client, client->connection.call(
                                  &ClientConnection::initVideoDecoder, codec, width, height,
                                  bytes(extra_data, extra_data_size), bytes(kid, kid_size)));
    });
}

int widevine_client_decode_video(widevine_client* client,
                                 const uint8_t* frame,
                                 size_t frame_size,
                                 uint64_t pts,
                                 const uint8_t* iv,
                                 size_t iv_size,
                                 const widevine_subsample* subsamples,
                                 size_t subsample_count,
                                 int* has_frame,
                                 widevine_frame_report* report) {
    // A NULL encryption selects the default.
    return widevine_client_decode_video_ex(client, frame, frame_size, pts, iv, iv_size, subsamples,
                                           subsample_count, nullptr, has_frame, report);
}

int widevine_client_decode_video_ex(widevine_client* client,
                                    const uint8_t* frame,
                                    size_t frame_size,
                                    uint64_t pts,
                                    const uint8_t* iv,
                                    size_t iv_size,
                                    const widevine_subsample* subsamples,
                                    size_t subsample_count,
                                    const widevine_encryption* encryption,
                                    int* has_frame,
                                    widevine_frame_report* report) {
    return onHandle(client, [&]() -> int {
        // A null iv or null subsamples are allowed and become empty; only a null frame with a size
        // is refused.
        if (has_frame == nullptr || report == nullptr || (frame == nullptr && frame_size != 0) ||
            !validEncryption(encryption)) {
            return badArgument(client);
        }
        // The table is owned here, so the view passed to the call lives until it returns.
        const std::vector<widevine::Subsample> table = subsampleList(subsamples, subsample_count);
        return frameResult(
            client,
            client->connection.call(&ClientConnection::decodeVideo, bytes(frame, frame_size), pts,
                                    bytes(iv, iv_size), view(table), encryptionOf(encryption)),
            has_frame, report);
    });
}

int widevine_client_drain_video(widevine_client* client,
                                int* has_frame,
                                widevine_frame_report* report) {
    return onHandle(client, [&]() -> int {
        if (has_frame == nullptr || report == nullptr) {
            return badArgument(client);
        }
        // Reports a frame exactly as decode does, with *has_frame 0 when none is left.
        return frameResult(client, client->connection.call(&ClientConnection::drainVideo),
                           has_frame, report);
    });
}

int widevine_client_reset_video_decoder(widevine_client* client) {
    return onHandle(client, [&]() -> int {
        return finish(client, client->connection.call(&ClientConnection::resetVideoDecoder));
    });
}

int widevine_client_decrypt_sample(widevine_client* client,
                                   const uint8_t* kid,
                                   size_t kid_size,
                                   uint8_t* data,
                                   size_t size,
                                   uint64_t pts,
                                   const uint8_t* iv,
                                   size_t iv_size,
                                   const widevine_subsample* subsamples,
                                   size_t subsample_count) {
    return widevine_client_decrypt_sample_ex(client, kid, kid_size, data, size, pts, iv, iv_size,
                                             subsamples, subsample_count, nullptr);
}

int widevine_client_decrypt_sample_ex(widevine_client* client,
                                      const uint8_t* kid,
                                      size_t kid_size,
                                      uint8_t* data,
                                      size_t size,
                                      uint64_t pts,
                                      const uint8_t* iv,
                                      size_t iv_size,
                                      const widevine_subsample* subsamples,
                                      size_t subsample_count,
                                      const widevine_encryption* encryption) {
    return onHandle(client, [&]() -> int {
        // A null data with a size is refused, because the decrypted bytes are written back into
        // data.
        if ((data == nullptr && size != 0) || !validEncryption(encryption)) {
            return badArgument(client);
        }
        const std::vector<widevine::Subsample> table = subsampleList(subsamples, subsample_count);
        // data is wrapped as a writable span rather than through bytes(), so the decryption lands
        // in the caller's buffer.
        return finish(
            client, client->connection.call(&ClientConnection::decryptSample, bytes(kid, kid_size),
                                            Span<uint8_t>{data, size}, pts, bytes(iv, iv_size),
                                            view(table), encryptionOf(encryption)));
    });
}

int widevine_client_decrypt_raw_data(widevine_client* client,
                                     const uint8_t* kid,
                                     size_t kid_size,
                                     widevine_raw_packet* packets,
                                     size_t count,
                                     size_t* reported) {
    return widevine_client_decrypt_raw_data_ex(client, kid, kid_size, packets, nullptr, count,
                                               reported);
}

int widevine_client_decrypt_raw_data_ex(widevine_client* client,
                                        const uint8_t* kid,
                                        size_t kid_size,
                                        widevine_raw_packet* packets,
                                        const widevine_encryption* encryptions,
                                        size_t count,
                                        size_t* reported) {
    return onHandle(client, [&]() -> int {
        // Every packet is checked before any work is done, so one bad packet fails the whole call
        // and nothing is sent.
        if (reported == nullptr || (kid == nullptr && kid_size != 0) ||
            (packets == nullptr && count != 0)) {
            return badArgument(client);
        }
        for (size_t i = 0; i < count; ++i) {
            const widevine_raw_packet& packet = packets[i];
            if ((packet.data == nullptr && packet.size != 0) ||
                (packet.iv == nullptr && packet.iv_size != 0) ||
                (packet.subsamples == nullptr && packet.subsample_count != 0) ||
                (encryptions != nullptr && !validEncryption(&encryptions[i]))) {
                return badArgument(client);
            }
        }
        // Stays empty when encryptions is NULL, which matches the C++ call that has no list.
        std::vector<widevine::Encryption> packetEncryptions;
        if (encryptions != nullptr) {
            packetEncryptions.reserve(count);
            for (size_t i = 0; i < count; ++i) {
                packetEncryptions.push_back(encryptionOf(&encryptions[i]));
            }
        }
        // The tables live here, and each PacketView views its own table.
        std::vector<std::vector<widevine::Subsample>> tables(count);
        std::vector<widevine::PacketView> list(count);
        for (size_t i = 0; i < count; ++i) {
            const widevine_raw_packet& packet = packets[i];
            tables[i] = subsampleList(packet.subsamples, packet.subsample_count);
            // Packet data is taken as a writable span, not through bytes(), so the results go back
            // into the caller's buffers.
            list[i] = {{packet.data, packet.size},
                       packet.pts,
                       bytes(packet.iv, packet.iv_size),
                       view(tables[i])};
        }
        // Called on the shared connection directly, not through call.
        auto result = client->connection.decryptRawData(bytes(kid, kid_size), view(list),
                                                        view(packetEncryptions));
        if (result.ok()) {
            const std::vector<widevine::PacketResult>& results = result.value();
            for (size_t i = 0; i < count; ++i) {
                // Packets past the reported results get ok 0, and *reported gives the number of
                // results, so the caller can tell which packets were handled.
                packets[i].ok = i < results.size() && results[i].ok ? 1 : 0;
            }
            *reported = results.size();
        }
        return finish(client, result);
    });
}

const uint8_t* widevine_client_video_output(const widevine_client* client, size_t* size) {
    // Reads the region without the call lock. It returns NULL when there is no region, and then
    // *size is left untouched.
    if (client == nullptr || client->connection.unlocked().videoOutput() == nullptr) {
        return nullptr;
    }
    if (size != nullptr) {
        *size = client->connection.unlocked().videoOutputSize();
    }
    return client->connection.unlocked().videoOutput();
}

int widevine_client_picture(widevine_client* client,
                            const widevine_frame_report* report,
                            widevine_picture* picture) {
    return onHandle(client, [&]() -> int {
        if (report == nullptr || picture == nullptr) {
            return badArgument(client);
        }
        const ClientConnection& regions = client->connection.unlocked();
        if (regions.videoOutput() == nullptr) {
            setError(client, "not connected to the daemon");
            return WIDEVINE_ERR_NOT_CONNECTED;
        }
        // The report is rebuilt from the caller's fields, and pictureInRegion checks it against
        // the output region, filling `problem` when it does not fit.
        const widevine::FrameReport frame{report->size, report->timestamp_us, report->y_stride,
                                          report->width, report->height};
        std::string problem;
        const std::optional<widevine::Picture> located = widevine::pictureInRegion(
            frame, regions.videoOutput(), regions.videoOutputSize(), problem);
        if (!located) {
            setError(client, problem);
            // A report that does not fit the region is treated as a protocol error, and the
            // problem text is kept.
            return WIDEVINE_ERR_PROTOCOL;
        }
        // Copies the plane pointer, offset and stride of all three planes.
        for (int p = 0; p < 3; ++p) {
            picture->planes[p] = located->plane[p];
            picture->offsets[p] = located->offset[p];
            picture->strides[p] = located->stride[p];
        }
        picture->width = located->width;
        picture->height = located->height;
        picture->timestamp_us = located->timestampUs;
        setError(client, "");
        return WIDEVINE_OK;
    });
}

int widevine_pssh_data_for_key_id(const uint8_t* kid,
                                  size_t kid_size,
                                  uint8_t* data,
                                  size_t capacity,
                                  size_t* size) {
    // No handle is involved, so only codes are returned and no text is recorded.
    return guarded(nullptr, [&]() -> int {
        // Unlike the calls on a handle, an empty or null kid is refused here.
        if (kid == nullptr || kid_size == 0 || size == nullptr ||
            (data == nullptr && capacity != 0)) {
            return WIDEVINE_ERR_ARGUMENT;
        }
        const std::vector<uint8_t> pssh =
            widevine::clearkey::widevineInitData(owned(bytes(kid, kid_size)));
        *size = pssh.size();
        // The size is written before the check, so TOO_LARGE still tells the caller the needed
        // length.
        if (pssh.size() > capacity) {
            return WIDEVINE_ERR_TOO_LARGE;
        }
        std::memcpy(data, pssh.data(), pssh.size());
        return WIDEVINE_OK;
    });
}

int widevine_frame_is_disposable(uint8_t codec,
                                 const uint8_t* frame,
                                 size_t frame_size,
                                 const widevine_subsample* subsamples,
                                 size_t subsample_count) {
    // Returns 0, not disposable, for a null frame or null subsamples, since any doubt keeps a
    // frame.
    if (frame == nullptr || (subsamples == nullptr && subsample_count != 0)) {
        return 0;
    }
    bool disposable = false;
    // Out of memory for the table: kept, as any doubt keeps a frame.
    guarded(nullptr, [&]() -> int {
        const std::vector<widevine::Subsample> table = subsampleList(subsamples, subsample_count);
        disposable =
            widevine::isDisposableFrame(codec, bytes(frame, frame_size), widevine::view(table));
        return WIDEVINE_OK;
    });
    return disposable ? 1 : 0;
}

int widevine_client_fetch_license(widevine_client* client,
                                  const char* url,
                                  const uint8_t* challenge,
                                  size_t challenge_size,
                                  uint8_t* license,
                                  size_t capacity,
                                  size_t* license_size) {
    return fetchLicense(client, url, challenge, challenge_size, license, capacity, license_size,
                        [](const char* source) -> widevine::Result<widevine::LicenseFetcher> {
                            // The URL becomes an HTTP fetcher, and one that cannot be made is
                            // reported by fetchLicense as an argument error.
                            return widevine::httpLicenseFetcher(source);
                        });
}

int widevine_client_clear_key_license(widevine_client* client,
                                      const char* keys,
                                      const uint8_t* challenge,
                                      size_t challenge_size,
                                      uint8_t* license,
                                      size_t capacity,
                                      size_t* license_size) {
    return fetchLicense(client, keys, challenge, challenge_size, license, capacity, license_size,
                        [](const char* source) -> widevine::Result<widevine::LicenseFetcher> {
                            widevine::Result<widevine::KeyList> list =
                                widevine::parseKeyList(source);
                            // A key list that fails to parse comes back as an argument error
                            // carrying the parser's message.
                            if (!list.ok()) {
                                return list.failure();
                            }
                            return widevine::clearKeyLicenseFetcher(std::move(list.value()));
                        });
}

}  // extern "C"
