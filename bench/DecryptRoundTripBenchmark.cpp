// DecryptSample through the whole daemon (socket, dispatcher, adapter, CDM,
// in place in shared memory) against the same bytes decrypted in-process with
// OpenSSL. The CDM is the development clear-key CDM. The daemon runs without
// the pause before each decrypt, which would hide the path's own cost; a
// player's round trip adds it, and BM_FixedDecryptPause shows it alone.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <time.h>

#include <chrono>
#include <cstring>

#include "bench/InProcessDaemon.h"
#include "protocol/DecryptSample.h"

namespace {

const Bytes kKeyId = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                      0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const Bytes kKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const Bytes kIv = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};

media::CdmConfig withoutPause() {
    media::CdmConfig config;
    config.decryptPause = std::chrono::nanoseconds::zero();
    return config;
}

// The daemon and its client, with the key usable, for all benchmarks.
InProcessDaemon* openDaemon() {
    static InProcessDaemon instance(WIDEVINED_DEVCDM, withoutPause());
    static const bool ready = instance.connected() && instance.openDecrypter(kKeyId, kKey);
    return ready ? &instance : nullptr;
}

constexpr uint16_t kRequestId = 8;

Bytes decryptSampleRequest(uint32_t size) {
    wire::DecryptSampleRequest request;
    request.defaultKid = kKeyId;
    request.sample.size = size;
    request.sample.iv = kIv;
    // No subsamples: the whole sample is encrypted. Fields this small always encode.
    return *wire::encodeRequest(kRequestId, request);
}

void BM_DecryptSampleThroughDaemon(benchmark::State& state) {
    InProcessDaemon* session = openDaemon();
    if (session == nullptr) {
        state.SkipWithError("the daemon with the development CDM did not come up");
        return;
    }
    const auto size = static_cast<uint32_t>(state.range(0));
    const Bytes request = decryptSampleRequest(size);
    std::memset(session->audioBuffer(), 0x5a, size);
    for (auto _ : state) {
        wire::DecryptSampleReply reply;
        if (!InProcessDaemon::decodeReply(session->roundTrip(request), kRequestId, reply) ||
            !reply.result) {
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

// The adapter's pause before every Decrypt, as the daemon keeps it, alone.
void BM_FixedDecryptPause(benchmark::State& state) {
    const long pauseNs = static_cast<long>(media::CdmConfig{}.decryptPause.count());
    for (auto _ : state) {
        timespec remaining{0, pauseNs};
        ::nanosleep(&remaining, nullptr);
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
