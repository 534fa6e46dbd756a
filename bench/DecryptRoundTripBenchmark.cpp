// DecryptSample through the whole daemon (socket, dispatcher, adapter, CDM,
// in place in shared memory) against the same bytes decrypted in-process with
// OpenSSL. The daemon runs in a thread of this process with paths of its own;
// the CDM is the development clear-key CDM.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon/WidevineDaemon.h"
#include "wire/ByteReader.h"
#include "wire/ByteWriter.h"
#include "wire/Protocol.h"

namespace {

const Bytes kKeyId = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                      0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const Bytes kKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const Bytes kIv = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};

std::string base64url(const Bytes& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(buffer >> bits) & 0x3f];
        }
    }
    if (bits > 0) {
        out += kAlphabet[(buffer << (6 - bits)) & 0x3f];
    }
    return out;
}

// The daemon and one client of it, set up once for all benchmarks.
class Session {
public:
    static Session& get() {
        static Session session;
        return session;
    }

    bool ready() const { return ready_; }
    uint8_t* audio() const { return audio_; }

    // Sends one request and waits for its reply.
    Bytes roundTrip(const Bytes& request) {
        ::send(fd_, request.data(), request.size(), 0);
        Bytes reply(64);
        const ssize_t n = ::recv(fd_, reply.data(), reply.size(), 0);
        reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return reply;
    }

private:
    Session() {
        const std::string tag = std::to_string(::getpid());
        settings_.socketPath = "/tmp/widevined-bench-" + tag;
        settings_.regionNames = {"/wvbench" + tag + "in", "/wvbench" + tag + "out",
                                 "/wvbench" + tag + "audio"};
        settings_.cdmLibrary = WIDEVINED_DEVCDM;
        settings_.cdmProfile = "/tmp/widevined-bench-profile-" + tag;
        daemon_ = std::thread([this] {
            WidevineDaemon daemon(settings_);
            if (daemon.initialized()) {
                daemon.run();
            }
        });
        ready_ = connect() && mapAudio() && bringUp();
    }

    ~Session() {
        ::close(fd_);
        daemon_.join();
    }

    bool connect() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, settings_.socketPath.c_str(), sizeof(address.sun_path) - 1);
        for (int attempt = 0; attempt < 500; ++attempt) {
            fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
                return true;
            }
            ::close(fd_);
            ::usleep(10000);
        }
        return false;
    }

    bool mapAudio() {
        const int fd = ::shm_open(settings_.regionNames.audioBuffer.c_str(), O_RDWR, 0);
        if (fd < 0) {
            return false;
        }
        void* mapped =
            ::mmap(nullptr, wire::kAudioBufferSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        audio_ = mapped == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapped);
        return audio_ != nullptr;
    }

    bool bringUp() {
        Bytes request;
        wire::ByteWriter writer(request);
        writer.u16(1);
        writer.u8(static_cast<uint8_t>(wire::Command::kInitCdm));
        if (roundTrip(request).size() != 2) {
            return false;
        }

        // Bare Widevine init data: field 2, the key id.
        Bytes pssh(2 + kKeyId.size());
        pssh[0] = 0x12;
        pssh[1] = static_cast<uint8_t>(kKeyId.size());
        std::copy(kKeyId.begin(), kKeyId.end(), pssh.begin() + 2);
        request.clear();
        writer.u16(2);
        writer.u8(static_cast<uint8_t>(wire::Command::kInitDecrypter));
        writer.bytes16(kKeyId);
        writer.bytes16(pssh);
        if (roundTrip(request).size() < 4) {
            return false;
        }

        const std::string license = R"({"keys":[{"kty":"oct","kid":")" + base64url(kKeyId) +
                                    R"(","k":")" + base64url(kKey) + R"("}],"type":"temporary"})";
        request.clear();
        writer.u16(3);
        writer.u8(static_cast<uint8_t>(wire::Command::kLicense));
        writer.bytes16(kKeyId);
        writer.bytes16(reinterpret_cast<const uint8_t*>(license.data()), license.size());
        ::send(fd_, request.data(), request.size(), 0);  // never answered
        return true;
    }

    WidevineDaemon::Settings settings_;
    std::thread daemon_;
    int fd_ = -1;
    uint8_t* audio_ = nullptr;
    bool ready_ = false;
};

Bytes decryptSampleRequest(uint32_t size) {
    Bytes request;
    wire::ByteWriter writer(request);
    writer.u16(8);
    writer.u8(static_cast<uint8_t>(wire::Command::kDecryptSample));
    writer.bytes16(kKeyId);
    writer.u32(size);
    writer.u64(0);
    writer.bytes16(kIv);
    writer.u16(0);  // the whole sample is encrypted
    return request;
}

void BM_DecryptSampleThroughDaemon(benchmark::State& state) {
    Session& session = Session::get();
    if (!session.ready()) {
        state.SkipWithError("the daemon with the development CDM did not come up");
        return;
    }
    const auto size = static_cast<uint32_t>(state.range(0));
    const Bytes request = decryptSampleRequest(size);
    std::memset(session.audio(), 0x5a, size);
    for (auto _ : state) {
        const Bytes reply = session.roundTrip(request);
        if (reply.size() != 15) {
            state.SkipWithError("DecryptSample failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_DecryptInProcessOpenSsl(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    Bytes data(size, 0x5a);
    uint8_t iv[16] = {};
    std::memcpy(iv, kIv.data(), kIv.size());
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int written = 0;
        EVP_DecryptInit_ex(context, EVP_aes_128_ctr(), nullptr, kKey.data(), iv);
        EVP_DecryptUpdate(context, data.data(), &written, data.data(), static_cast<int>(size));
        benchmark::DoNotOptimize(data.data());
    }
    EVP_CIPHER_CTX_free(context);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The adapter's fixed pause before every Decrypt, alone.
void BM_FixedDecryptPause(benchmark::State& state) {
    for (auto _ : state) {
        timespec pause{0, 5'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

BENCHMARK(BM_DecryptSampleThroughDaemon)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_DecryptInProcessOpenSsl)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FixedDecryptPause)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
