// A 1080p 'cenc' H.264 clip decoded by the development CDM twice: through the
// whole daemon (socket, shared memory, DecodeVideo and DrainVideo), and
// in-process through media::CdmAdapter with the very inputs the daemon
// builds. The ratio of the two frame rates is the daemon's cost.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/InProcessDaemon.h"
#include "cdm/CdmAdapter.h"
#include "client/src/ClearKey.h"
#include "decrypt/CDMBuffer.h"
#include "decrypt/WidevineDecrypter.h"
#include "protocol/DecodeVideo.h"
#include "protocol/DrainVideo.h"
#include "protocol/InitVideoDecoder.h"
#include "protocol/Protocol.h"
#include "tests/daemon/EncryptedClip.h"
#include "video/BitstreamConversion.h"
#include "video/SableVideoFrame.h"

namespace {

// The clip is encrypted with kKey under kKeyId, and both paths license exactly this pair, so the
// two must match what makeEncryptedClip was given.
const Bytes kKeyId = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                      0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const Bytes kKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
// Only the clip's length; the benchmarks count frames from the packets the clip actually holds.
constexpr int kFrames = 120;

// Function statics make the clip once, on first call; a failure is printed once and every later
// call returns nullptr without trying again.
const videoclip::Clip* clip() {
    static videoclip::Clip made;
    static const bool ok = [] {
        std::string problem;
        const videoclip::Outcome outcome = videoclip::makeEncryptedClip(
            {1920, 1080, kFrames, "-preset veryfast"}, kKey, kKeyId, made, problem);
        if (outcome != videoclip::Outcome::kMade) {
            std::fprintf(stderr, "no clip: %s\n", problem.c_str());
        }
        return outcome == videoclip::Outcome::kMade;
    }();
    return ok ? &made : nullptr;
}

// --- through the daemon ------------------------------------------------------

class DaemonSession {
public:
    // The daemon runs in this process, using the development CDM library at WIDEVINED_DEVCDM.
    DaemonSession() : daemon_(WIDEVINED_DEVCDM) {
        const videoclip::Clip* video = clip();
        // Any missing piece leaves ready_ false, and each benchmark using this session skips with
        // an error.
        if (video == nullptr || !daemon_.connected() || !daemon_.openDecrypter(kKeyId, kKey)) {
            return;
        }
        const wire::InitVideoDecoderRequest decoder{
            wire::InitVideoDecoderRequest::kCodecH264, static_cast<uint16_t>(video->width),
            static_cast<uint16_t>(video->height), video->parameterSets, kKeyId};
        // Never answered; DrainVideo is, after it: no picture, nothing decoded yet.
        wire::DrainVideoReply drained;
        // If post fails, && stops before the drain call; the drain's empty reply confirms the
        // decoder exists and holds nothing.
        ready_ = daemon_.post(5, decoder) && daemon_.call(7, wire::DrainVideoRequest{}, drained) &&
                 !drained.frame;
    }

    bool ready() const { return ready_; }

    // Decodes the whole clip and drains it; the number of pictures.
    int decodeClip(const videoclip::Clip& clip) {
        int pictures = 0;
        for (const videoclip::Packet& packet : clip.packets) {
            // The encrypted bytes travel through the daemon's shared video input memory, so each
            // packet must fit that area; the request only describes them.
            std::memcpy(daemon_.videoInput(), packet.data.data(), packet.data.size());
            wire::DecodeVideoRequest request;
            request.frame.size = static_cast<uint32_t>(packet.data.size());
            request.frame.pts = static_cast<uint64_t>(packet.pts90k);
            request.frame.iv = packet.iv;
            for (const videoclip::Subsample& subsample : packet.subsamples) {
                request.frame.subsamples.push_back({subsample.clear, subsample.cipher});
            }
            wire::DecodeVideoReply reply;
            // A picture is counted only when the call succeeded and the reply holds a frame;
            // frames the decoder holds back come out in the drain below.
            pictures += daemon_.call(6, request, reply) && reply.frame ? 1 : 0;
        }
        // Draining stops at the first failed call or empty reply, so the total equals the packet
        // count only if every frame came out.
        for (;;) {
            wire::DrainVideoReply reply;
            if (!daemon_.call(7, wire::DrainVideoRequest{}, reply) || !reply.frame) {
                return pictures;
            }
            ++pictures;
        }
    }

private:
    InProcessDaemon daemon_;
    bool ready_ = false;
};

// --- in-process ----------------------------------------------------------------

// The adapter's client: the output buffer and the session events.
class InProcessClient : public media::CdmAdapterClient {
public:
    // One output area of the daemon's output size, wrapped once as the buffer every allocation
    // gets.
    InProcessClient()
        : memory_(wire::kVideoOutputSize),
          buffer_(memory_.data(), static_cast<uint32_t>(memory_.size())) {}

    // Runs on the CDM's threads; the lock and notify let the constructor below wait for the
    // session id and the usable key.
    void OnCDMMessage(const char* session_id,
                      uint32_t session_id_size,
                      media::CDMMessageType type,
                      const uint8_t* /*data*/,
                      uint32_t /*data_size*/,
                      uint32_t status) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (type == media::kSessionMessage) {
            session_.assign(session_id, session_id_size);
        } else if (type == media::kSessionKeysChange && status == cdm::kUsable) {
            usable_ = true;
        }
        changed_.notify_all();
    }
    void CDMLog(const char* /*text*/) override {}
    // Every request gets the same buffer whatever capacity is asked, so each decoded picture
    // overwrites the last one.
    cdm::Buffer* AllocateBuffer(uint32_t /*capacity*/) override { return &buffer_; }

    // Gives up after 10 seconds and then returns an empty string, which the constructor takes as
    // failure.
    std::string waitForSession() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !session_.empty(); });
        return session_;
    }
    // True only if a usable key was reported within 10 seconds.
    bool waitForUsableKey() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return usable_; });
    }

private:
    std::vector<uint8_t> memory_;
    CDMBuffer buffer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string session_;
    bool usable_ = false;
};

class InProcessSession {
public:
    // The profile path carries the process id, so two runs at once keep separate CDM storage.
    InProcessSession() : input_(wire::kVideoInputSize) {
        const videoclip::Clip* video = clip();
        const std::string profile =
            "/tmp/widevined-videobench-inprocess-" + std::to_string(::getpid());
        adapter_ = std::make_shared<media::CdmAdapter>("com.widevine.alpha", WIDEVINED_DEVCDM,
                                                       profile, media::CdmConfig{}, &client_);
        // A missing clip or library leaves ready_ false before any session is opened.
        if (video == nullptr || !adapter_->isLoaded()) {
            return;
        }
        const Bytes initData =
            WidevineDecrypter::buildPsshBox(widevine::clearkey::widevineInitData(kKeyId));
        // The session id comes back through OnCDMMessage with the license request, not through the
        // promise, so the client is waited on.
        adapter_->CreateSessionAndGenerateRequest(1, cdm::kTemporary, cdm::kCenc, initData.data(),
                                                  static_cast<uint32_t>(initData.size()));
        const std::string session = client_.waitForSession();
        if (session.empty()) {
            return;
        }
        const std::string license = widevine::clearkey::license({{kKeyId, kKey}});
        // The clearkey license for kKeyId and kKey answers that session; the key becomes usable
        // only after this is handled.
        adapter_->UpdateSession(2, session.data(), static_cast<uint32_t>(session.size()),
                                reinterpret_cast<const uint8_t*>(license.data()),
                                static_cast<uint32_t>(license.size()));
        if (!client_.waitForUsableKey()) {
            return;
        }
        cdm::VideoDecoderConfig config{};
        config.codec = cdm::kCodecH264;
        config.profile = cdm::kH264ProfileHigh;
        config.format = cdm::kUnknownVideoFormat;
        config.coded_size = {video->width, video->height};
        config.extra_data = const_cast<uint8_t*>(video->parameterSets.data());
        config.extra_data_size = static_cast<uint32_t>(video->parameterSets.size());
        // ready_ becomes true only once the session, the key and the decoder are all in place.
        ready_ = adapter_->InitializeVideoDecoder(config) == cdm::kSuccess;
    }

    bool ready() const { return ready_; }

    // As the daemon's decoder does it: the frame converted in place in the
    // input memory, copied with the parameter sets in front of key frames,
    // the first clear run grown by them.
    int decodeClip(const videoclip::Clip& clip) {
        int pictures = 0;
        for (const videoclip::Packet& packet : clip.packets) {
            std::memcpy(input_.data(), packet.data.data(), packet.data.size());
            const auto size = static_cast<uint32_t>(packet.data.size());
            bool keyFrame = false;
            // The conversion keeps the frame's length, which is why size is reused below; it also
            // reports whether the frame is a key frame.
            convertAvccToAnnexB(input_.data(), size, keyFrame);
            Bytes frame;
            frame.reserve(size + clip.parameterSets.size());
            if (keyFrame) {
                frame = clip.parameterSets;
            }
            frame.insert(frame.end(), input_.data(), input_.data() + size);
            std::vector<cdm::SubsampleEntry> subsamples;
            for (const videoclip::Subsample& subsample : packet.subsamples) {
                subsamples.push_back({subsample.clear, subsample.cipher});
            }
            // An unencrypted packet becomes one clear run covering the whole frame, parameter sets
            // included: 5000 bytes give {5000, 0}.
            if (subsamples.empty()) {
                subsamples.push_back({static_cast<uint32_t>(frame.size()), 0});
            } else if (keyFrame) {
                // The prepended parameter sets are clear, so the first run grows by their size and
                // the cipher ranges still line up: 40 bytes of sets turn {5, 1000} into {45,
                // 1000}.
                subsamples.front().clear_bytes += static_cast<uint32_t>(clip.parameterSets.size());
            }
            Bytes iv = packet.iv;
            // Shorter IVs are padded with zero bytes up to kMinIvSize; a longer one is kept as it
            // is.
            iv.resize(std::max<size_t>(iv.size(), wire::kMinIvSize), 0);

            cdm::InputBuffer_2 input{};
            input.encryption_scheme = cdm::EncryptionScheme::kCenc;
            input.data = frame.data();
            input.data_size = static_cast<uint32_t>(frame.size());
            input.key_id = kKeyId.data();
            input.key_id_size = static_cast<uint32_t>(kKeyId.size());
            input.iv = iv.data();
            input.iv_size = static_cast<uint32_t>(iv.size());
            input.subsamples = subsamples.data();
            input.num_subsamples = static_cast<uint32_t>(subsamples.size());
            // Converted from the packet's 90 kHz clock to the microseconds the CDM expects.
            input.timestamp = videoclip::microseconds(packet.pts90k);
            SableVideoFrame picture;
            // Only kSuccess counts; a status asking for more data adds nothing here.
            pictures += adapter_->DecryptAndDecodeFrame(input, &picture) == cdm::kSuccess ? 1 : 0;
        }
        for (;;) {
            SableVideoFrame picture;
            // An empty input buffer, no data and size 0, asks the decoder for a frame it still
            // holds; the loop ends on a failed status or a frame with no buffer.
            cdm::InputBuffer_2 end{};
            end.encryption_scheme = cdm::EncryptionScheme::kCenc;
            if (adapter_->DecryptAndDecodeFrame(end, &picture) != cdm::kSuccess ||
                picture.FrameBuffer() == nullptr) {
                break;
            }
            ++pictures;
        }
        return pictures;
    }

private:
    InProcessClient client_;
    std::shared_ptr<media::CdmAdapter> adapter_;
    Bytes input_;
    bool ready_ = false;
};

// Each path's session, made once, on its first use.
template <typename Session>
Session& sessionOf() {
    // A function static: made once on first use and shared, so the alternating benchmark reuses
    // the sessions of the two before it.
    static Session session;
    return session;
}

// Frames per second over the timed loop; 0 when it did not run.
template <typename Session>
double decodeBenchmark(benchmark::State& state) {
    Session& session = sessionOf<Session>();
    const videoclip::Clip* video = clip();
    if (video == nullptr || !session.ready()) {
        state.SkipWithError("the development CDM or the clip is not available");
        return 0;
    }
    const int frames = static_cast<int>(video->packets.size());
    // The clock spans the whole timed loop: with 120 frames, 4 iterations and 8 seconds, fps = 120
    // × 4 / 8 = 60.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Any pass that loses a picture ends the run with an error and a result of 0.
        if (session.decodeClip(*video) != frames) {
            state.SkipWithError("pictures went missing");
            return 0;
        }
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    const double fps = frames * static_cast<double>(state.iterations()) / spent.count();
    state.counters["fps"] = fps;
    return fps;
}

// Runs first, for the daemon run's ratio.
double inProcessFps = 0;

void BM_VideoDecodeInProcess(benchmark::State& state) {
    // Registered first, so this runs first and its rate is in place when the daemon benchmark
    // runs.
    inProcessFps = decodeBenchmark<InProcessSession>(state);
}

void BM_VideoDecodeThroughDaemon(benchmark::State& state) {
    const double fps = decodeBenchmark<DaemonSession>(state);
    // The ratio is reported only when both runs measured something: 57 fps through the daemon over
    // 60 in process gives 0.95.
    if (fps > 0 && inProcessFps > 0) {
        state.counters["vs_in_process"] = fps / inProcessFps;
    }
}

// The two paths in turn, a pass over the clip each, so that whatever else the
// machine does falls on both alike: the median of the pairs' ratios, daemon
// frame rate over in-process. A 4 % difference needs tens of pairs to show.
void BM_VideoDecodeAlternating(benchmark::State& state) {
    InProcessSession& inProcess = sessionOf<InProcessSession>();
    DaemonSession& daemon = sessionOf<DaemonSession>();
    const videoclip::Clip* video = clip();
    if (video == nullptr || !inProcess.ready() || !daemon.ready()) {
        state.SkipWithError("the development CDM or the clip is not available");
        return;
    }
    const int frames = static_cast<int>(video->packets.size());
    using Clock = std::chrono::steady_clock;
    std::vector<double> ratios;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const bool inProcessDone = inProcess.decodeClip(*video) == frames;
        const Clock::time_point middle = Clock::now();
        const bool daemonDone = daemon.decodeClip(*video) == frames;
        const Clock::time_point end = Clock::now();
        if (!inProcessDone || !daemonDone) {
            state.SkipWithError("pictures went missing");
            return;
        }
        // With the same frames on both sides, in-process time over daemon time equals daemon frame
        // rate over in-process: 2.0 s and 2.1 s give about 0.952.
        ratios.push_back(std::chrono::duration<double>(middle - start).count() /
                         std::chrono::duration<double>(end - middle).count());
    }
    std::sort(ratios.begin(), ratios.end());
    // Index size/2 is the median for odd counts and the upper middle value for even ones: with 30
    // pairs, index 15.
    state.counters["vs_in_process"] = ratios[ratios.size() / 2];
    state.counters["pairs"] = static_cast<double>(ratios.size());
}

}  // namespace

// Wall time is measured because decoding runs on other threads; the fixed iteration counts keep
// each run's length known.
BENCHMARK(BM_VideoDecodeInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_VideoDecodeThroughDaemon)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_VideoDecodeAlternating)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

BENCHMARK_MAIN();
