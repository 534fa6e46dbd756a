// Cost of parsing the two requests that arrive per video frame and per batch
// of audio packets: a DecodeVideo with a typical subsample table, and a
// DecryptRawData of 255 packets (the most one request can carry).

#include <benchmark/benchmark.h>

#include <vector>

#include "daemon/Dispatcher.h"
#include "wire/ByteWriter.h"
#include "wire/Protocol.h"

namespace {

// Keeps the parsed values alive enough that the parse cannot be optimised away.
class CountingHandlers : public CommandHandlers {
public:
    size_t seen = 0;

    void initCdm(uint16_t) override {}
    void initDecrypter(uint16_t, const Bytes&, const Bytes&) override {}
    void license(uint16_t, const Bytes&, const Bytes&) override {}
    void checkKeys(uint16_t, const std::vector<Bytes>&) override {}
    void initVideoDecoder(uint16_t, const Bytes&, uint8_t, uint16_t, uint16_t, const Bytes&)
        override {}
    void decodeVideo(uint16_t,
                     uint8_t*,
                     uint32_t frameSize,
                     int64_t,
                     const Bytes& iv,
                     uint16_t,
                     const std::vector<uint32_t>& clearBytes,
                     const std::vector<uint32_t>&) override {
        seen += frameSize + iv.size() + clearBytes.size();
    }
    void drainVideo(uint16_t) override {}
    void decryptSample(uint16_t,
                       const Bytes&,
                       uint8_t*,
                       uint32_t,
                       int64_t,
                       const Bytes&,
                       uint16_t,
                       const std::vector<uint32_t>&,
                       const std::vector<uint32_t>&) override {}
    void resetVideoDecoder(uint16_t) override {}
    void decryptRawData(uint16_t,
                        const Bytes&,
                        const std::vector<PacketInfo>& packets,
                        uint8_t*) override {
        seen += packets.size();
    }
};

const std::vector<uint8_t> kKeyId(16, 0x11);
const std::vector<uint8_t> kIv(8, 0x22);

std::vector<uint8_t> decodeVideoRequest(uint16_t subsamples) {
    std::vector<uint8_t> request;
    wire::ByteWriter writer(request);
    writer.u16(1);
    writer.u8(static_cast<uint8_t>(wire::Command::kDecodeVideo));
    writer.u32(40000);
    writer.u64(90000);
    writer.bytes16(kIv);
    writer.u16(subsamples);
    for (uint16_t i = 0; i < subsamples; ++i) {
        writer.u32(100);
        writer.u32(3900);
    }
    return request;
}

std::vector<uint8_t> decryptRawDataRequest(uint8_t packets) {
    std::vector<uint8_t> request;
    wire::ByteWriter writer(request);
    writer.u16(1);
    writer.u8(static_cast<uint8_t>(wire::Command::kDecryptRawData));
    writer.bytes16(kKeyId);
    writer.u8(packets);
    for (uint8_t i = 0; i < packets; ++i) {
        writer.u32(400);
        writer.u64(i * 1920);
        writer.bytes16(kIv);
        writer.u16(1);
        writer.u32(0);
        writer.u32(400);
    }
    return request;
}

void parse(benchmark::State& state, const std::vector<uint8_t>& request) {
    CountingHandlers handlers;
    uint8_t region[1];
    Dispatcher dispatcher(
        handlers, [](const std::vector<uint8_t>&) {}, region, region);
    for (auto _ : state) {
        dispatcher.dispatch(request.data(), request.size());
    }
    benchmark::DoNotOptimize(handlers.seen);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.size()));
}

void BM_ParseDecodeVideo(benchmark::State& state) {
    parse(state, decodeVideoRequest(static_cast<uint16_t>(state.range(0))));
}
BENCHMARK(BM_ParseDecodeVideo)->Arg(1)->Arg(8)->Arg(64);

void BM_ParseDecryptRawData255(benchmark::State& state) {
    parse(state, decryptRawDataRequest(255));
}
BENCHMARK(BM_ParseDecryptRawData255);

}  // namespace

BENCHMARK_MAIN();
