// A long mixed run against one daemon with the development CDM: sessions
// and licenses, samples, frames, drains and resets, bad requests, and a new
// CDM now and then (which ends every session). It reports the daemon's
// resident memory and open descriptors after warm-up and at the end: any
// growth between them is a leak.
//
//   soak_run [requests]   (default 100000)

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/ForkedDaemon.h"
#include "client/src/ClearKey.h"
#include "protocol/Bytes.h"
#include "protocol/CheckKeys.h"
#include "protocol/DecodeVideo.h"
#include "protocol/DecryptSample.h"
#include "protocol/DrainVideo.h"
#include "protocol/InitCdm.h"
#include "protocol/InitDecrypter.h"
#include "protocol/InitVideoDecoder.h"
#include "protocol/License.h"
#include "protocol/ResetVideoDecoder.h"

namespace {

struct Footprint {
    long rssKb = 0;
    long descriptors = 0;
};

Footprint footprintOf(pid_t pid) {
    Footprint f;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            f.rssKb = std::atol(line.c_str() + 6);
        }
    }
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++f.descriptors;
    }
    return f;
}

class Soak {
public:
    explicit Soak(int fd) : fd_(fd) {}

    // Sends and waits for the reply of this id; replies to earlier requests
    // that were not waited for are passed over. Only for requests that are
    // always answered.
    bool call(const Bytes& request) {
        const uint16_t id = static_cast<uint16_t>(request[0] << 8 | request[1]);
        if (::send(fd_, request.data(), request.size(), 0) < 0) {
            return false;
        }
        Bytes reply(2 * wire::kMaxRequestSize);
        for (;;) {
            const ssize_t n = ::recv(fd_, reply.data(), reply.size(), 0);
            if (n <= 0) {
                return false;
            }
            if (n >= 2 && (reply[0] << 8 | reply[1]) == id) {
                return true;
            }
        }
    }
    // For everything else (no decrypter or decoder, a bad request: no
    // answer): a CheckKeys after it is always answered.
    bool post(const Bytes& request) {
        return ::send(fd_, request.data(), request.size(), 0) >= 0 &&
               call(*wire::encodeRequest(next(), wire::CheckKeysRequest{}));
    }
    uint16_t next() { return ++id_; }

private:
    int fd_;
    uint16_t id_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const long requests = argc > 1 ? std::atol(argv[1]) : 100000;
    ForkedDaemon forked("soak", WIDEVINED_DEVCDM);
    if (!forked.connected()) {
        std::fprintf(stderr, "soak_run: no daemon\n");
        return 1;
    }
    const pid_t daemon = forked.pid();
    const int fd = forked.descriptor();

    Soak soak(fd);
    std::mt19937 random(20261213);
    const Bytes key(16, 0x42);
    Bytes kid(16, 0);
    long sessions = 0;
    long failed = 0;
    Footprint start;
    Footprint warm;
    const long warmUp = requests / 10;
    const auto began = std::chrono::steady_clock::now();
    auto newSession = [&] {
        ++sessions;
        std::memcpy(kid.data(), &sessions, sizeof sessions);
        const Bytes pssh = widevine::clearkey::widevineInitData(kid);
        const std::string license = widevine::clearkey::license({{kid, key}});
        return soak.call(
                   *wire::encodeRequest(soak.next(), wire::InitDecrypterRequest{kid, pssh})) &&
               soak.post(*wire::encodeRequest(
                   soak.next(),
                   wire::LicenseRequest{kid, Bytes(license.begin(), license.end())})) &&
               soak.post(*wire::encodeRequest(soak.next(),
                                              wire::InitVideoDecoderRequest{2, 64, 48, {}, kid}));
    };
    for (long done = 0; done < requests; ++done) {
        if (done == 0) {
            start = footprintOf(daemon);
        }
        if (done == warmUp) {
            warm = footprintOf(daemon);
        }
        bool ok = true;
        const unsigned pick = random() % 1000;
        if (done % 2000 == 0) {
            // A new CDM: every session and the decoder go with the old one.
            ok = soak.call(*wire::encodeRequest(soak.next(), wire::InitCdmRequest{})) &&
                 newSession();
        } else if (pick < 25) {
            ok = newSession();
        } else if (pick < 100) {
            wire::DecryptSampleRequest sample;
            sample.defaultKid = kid;
            sample.sample.size = 16 + random() % 2000;
            sample.sample.iv = Bytes(8, static_cast<uint8_t>(pick));
            ok = soak.post(*wire::encodeRequest(soak.next(), sample));
        } else if (pick < 300) {
            wire::DecodeVideoRequest frame;
            frame.frame.size = 8 + random() % 4000;
            frame.frame.iv = Bytes(16, 0);
            frame.frame.subsampleCount = 1;
            frame.frame.subsamples = {{frame.frame.size, 0}};
            ok = soak.post(*wire::encodeRequest(soak.next(), frame));
        } else if (pick < 330) {
            ok = soak.post(*wire::encodeRequest(soak.next(), wire::DrainVideoRequest{}));
        } else if (pick < 360) {
            ok = soak.post(*wire::encodeRequest(soak.next(), wire::ResetVideoDecoderRequest{}));
        } else if (pick < 700) {
            ok =
                soak.call(*wire::encodeRequest(soak.next(), wire::CheckKeysRequest{{kid, {1, 2}}}));
        } else {
            // A bad request: a valid one cut short at a random byte, or noise.
            Bytes bad = *wire::encodeRequest(soak.next(), wire::DecryptSampleRequest{kid, {}, {}});
            bad.resize(3 + random() % (bad.size() - 2));
            if (pick >= 900) {
                for (size_t i = 2; i < bad.size(); ++i) {
                    bad[i] = static_cast<uint8_t>(random());
                }
            }
            ok = soak.post(bad);
        }
        if (!ok) {
            ++failed;
            break;
        }
    }
    const Footprint end = footprintOf(daemon);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("%ld requests (%ld sessions) in %.1f s%s\n", requests, sessions, seconds,
                failed != 0 ? ", STOPPED: the daemon went away" : "");
    std::printf("daemon RSS: %ld kB at start, %ld kB after warm-up, %ld kB at the end\n",
                start.rssKb, warm.rssKb, end.rssKb);
    std::printf("daemon descriptors: %ld at start, %ld after warm-up, %ld at the end\n",
                start.descriptors, warm.descriptors, end.descriptors);
    std::filesystem::remove(forked.cdmProfile() + "clearkey_state");
    return failed == 0 && end.rssKb <= warm.rssKb && end.descriptors <= warm.descriptors ? 0 : 1;
}
