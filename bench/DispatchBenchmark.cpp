// Cost of parsing the two requests that arrive per video frame and per batch
// of audio packets: a DecodeVideo with a typical subsample table, and a
// DecryptRawData of 255 packets (the most one request can carry).

#include <benchmark/benchmark.h>

#include <vector>

#include "daemon/Dispatcher.h"
#include "protocol/DecodeVideo.h"
#include "protocol/DecryptRawData.h"

namespace {

// Keeps the parsed values alive enough that the parse cannot be optimised away.
struct Seen {
    // Sum of fields read from each parsed request; parse() passes it to DoNotOptimize after the
    // timed loop.
    size_t count = 0;
};

class CountingDecodeVideo : public RequestHandler<wire::DecodeVideoRequest> {
public:
    explicit CountingDecodeVideo(Seen& seen) : seen_(seen) {}
    // Adds the frame size, IV length and subsample count; with one subsample and an 8-byte IV each
    // dispatch adds 40000 + 8 + 1 = 40009.
    void handle(uint16_t, wire::DecodeVideoRequest& request) override {
        seen_.count +=
            request.frame.size + request.frame.iv.size() + request.frame.subsamples.size();
    }

private:
    Seen& seen_;
};

class CountingDecryptRawData : public RequestHandler<wire::DecryptRawDataRequest> {
public:
    explicit CountingDecryptRawData(Seen& seen) : seen_(seen) {}
    void handle(uint16_t, wire::DecryptRawDataRequest& request) override {
        seen_.count += request.packets.size();
    }

private:
    Seen& seen_;
};

// The counting handlers never reply; anything sent is dropped so reply cost stays out of the
// measurement.
class NoReplies : public ReplySink {
public:
    void send(const Bytes&) override {}
};

const std::vector<uint8_t> kKeyId(16, 0x11);
const std::vector<uint8_t> kIv(8, 0x22);

// Every subsample entry is the same {100, 3900} pair; the count comes from the benchmark argument,
// 1, 8 or 64.
std::vector<uint8_t> decodeVideoRequest(uint16_t subsamples) {
    wire::DecodeVideoRequest request;
    request.frame.size = 40000;
    request.frame.pts = 90000;
    request.frame.iv = kIv;
    request.frame.subsamples.assign(subsamples, {100, 3900});
    return *wire::encodeRequest(1, request);
}

std::vector<uint8_t> decryptRawDataRequest(uint8_t packets) {
    wire::DecryptRawDataRequest request;
    request.defaultKid = kKeyId;
    // With packets = 255, i stops at 255, so the uint8_t counter never has to reach 256. Packet 2
    // gets pts 2 × 1920 = 3840.
    for (uint8_t i = 0; i < packets; ++i) {
        wire::PacketInfo packet;
        packet.size = 400;
        packet.pts = i * 1920u;
        packet.iv = kIv;
        packet.subsamples = {{0, 400}};
        request.packets.push_back(packet);
    }
    return *wire::encodeRequest(1, request);
}

// Both handlers are routed on one fresh dispatcher per run; only dispatch runs inside the timed
// loop.
void parse(benchmark::State& state, const std::vector<uint8_t>& request) {
    Seen seen;
    CountingDecodeVideo decodeVideo(seen);
    CountingDecryptRawData decryptRawData(seen);
    NoReplies replies;
    Dispatcher dispatcher(replies);
    dispatcher.route(decodeVideo);
    dispatcher.route(decryptRawData);
    for (auto _ : state) {
        dispatcher.dispatch(request.data(), request.size());
    }
    benchmark::DoNotOptimize(seen.count);
    // Throughput is iterations times the encoded request's size.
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
