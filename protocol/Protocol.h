#pragma once

#include <cstddef>
#include <cstdint>

// What the daemon and its client agree on: where to meet, how big a request
// may be, which codes name which command, and the shared-memory regions.
namespace wire {

constexpr const char* kSocketPath = "/var/run/widevine_socket";

// Requests are read into a buffer of this size; a longer packet is cut.
constexpr size_t kMaxRequestSize = 153600;

// Request id (u16) and command code (u8).
constexpr size_t kRequestHeaderSize = 3;

// The longest reply a request can ask for: CheckKeys of as many empty key
// ids as a request holds, each answered with its empty bytes16 and a flag.
constexpr size_t kMaxReplySize = 2 + (kMaxRequestSize - kRequestHeaderSize) / 2 * 3;

enum class Command : uint8_t {
    kInitCdm = 1,
    kInitDecrypter = 2,
    kLicense = 3,
    kCheckKeys = 4,
    kInitVideoDecoder = 5,
    kDecodeVideo = 6,
    kDrainVideo = 7,
    kDecryptSample = 8,
    kResetVideoDecoder = 9,
    kDecryptRawData = 10,
    // Opt-in: a client that never sends these sees the daemon as it was.
    kHello = 11,
    kNextMessage = 12,
    kKeyStatus = 13,
};

constexpr uint8_t kStatusFailed = 0;
constexpr uint8_t kStatusOk = 1;

// IVs reach the handlers zero-padded to at least this many bytes.
constexpr size_t kMinIvSize = 16;

constexpr const char* kVideoInputName = "/wvVideoInput";
constexpr const char* kVideoOutputName = "/wvVideoOutput";
constexpr const char* kAudioBufferName = "/wvAudioBuffer";

constexpr size_t kVideoInputSize = 1048576;   // one compressed frame
constexpr size_t kVideoOutputSize = 5242880;  // one decoded picture
constexpr size_t kAudioBufferSize = 1048576;  // samples decrypted in place

}  // namespace wire
