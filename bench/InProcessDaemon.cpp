/*
 * Runs a WidevineDaemon on its own thread with pid-tagged names and connects to it over a
 * SEQPACKET socket, retrying until it listens. Once connected, it maps the video input and audio
 * buffer regions. Requests go out through send or roundTrip, which reads a single reply.
 * openDecrypter sends InitCdm, InitDecrypter, License and CheckKeys in that order, and waits for
 * the License reply only after hello succeeded. The destructor closes the socket and joins the
 * thread.
 */
#include "bench/InProcessDaemon.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "client/src/ClearKey.h"
#include "protocol/CheckKeys.h"
#include "protocol/Hello.h"
#include "protocol/InitCdm.h"
#include "protocol/InitDecrypter.h"
#include "protocol/License.h"
#include "protocol/Protocol.h"

namespace {

// Opens an existing shared-memory object without creating it; the descriptor is closed once
// mapped, and either failure gives null, which leaves connected() false.
uint8_t* mapRegion(const std::string& name, size_t size) {
    const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) {
        return nullptr;
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return mapped == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapped);
}

}  // namespace

InProcessDaemon::InProcessDaemon(const std::string& cdmLibrary, const media::CdmConfig& cdmConfig) {
    // The pid tag keeps the socket, regions and CDM profile apart from other benchmark processes.
    const std::string tag = std::to_string(::getpid());
    settings_.socketPath = "/tmp/widevined-bench-" + tag;
    settings_.regionNames = {"/wvbench" + tag + "in", "/wvbench" + tag + "out",
                             "/wvbench" + tag + "audio"};
    settings_.cdmLibrary = cdmLibrary;
    settings_.cdmProfile = "/tmp/widevined-bench-profile-" + tag;
    settings_.cdmConfig = cdmConfig;
    // The thread reads settings_, so it is filled in before the thread starts.
    daemon_ = std::thread([this] {
        WidevineDaemon daemon(settings_);
        if (daemon.initialized()) {
            daemon.run();
        }
    });
    // Without a connection the regions stay unmapped and connected() reports false.
    if (connect()) {
        videoInput_ = mapRegion(settings_.regionNames.videoInput, wire::kVideoInputSize);
        audioBuffer_ = mapRegion(settings_.regionNames.audioBuffer, wire::kAudioBufferSize);
    }
}

InProcessDaemon::~InProcessDaemon() {
    // The daemon ends when its client leaves.
    ::close(fd_);
    daemon_.join();
}

bool InProcessDaemon::connect() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, settings_.socketPath.c_str(), sizeof(address.sun_path) - 1);
    // The daemon thread may not be listening yet.
    for (int attempt = 0; attempt < 500; ++attempt) {
        // A socket whose connect failed is closed and a fresh one made each attempt; 500 tries 10
        // ms apart wait about five seconds.
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            return true;
        }
        ::close(fd_);
        fd_ = -1;
        ::usleep(10000);
    }
    return false;
}

Bytes InProcessDaemon::roundTrip(const Bytes& message) {
    send(message);
    // One recv of at most 256 bytes; a failed or closed receive yields an empty reply.
    Bytes reply(256);
    const ssize_t n = ::recv(fd_, reply.data(), reply.size(), 0);
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return reply;
}

void InProcessDaemon::send(const Bytes& message) {
    ::send(fd_, message.data(), message.size(), 0);
}

bool InProcessDaemon::hello() {
    wire::HelloReply reply;
    // Recorded so that openDecrypter knows whether License will be answered.
    saidHello_ = call(11, wire::HelloRequest{}, reply);
    return saidHello_;
}

bool InProcessDaemon::openDecrypter(const Bytes& keyId, const Bytes& key) {
    wire::InitCdmReply up;
    if (!call(1, wire::InitCdmRequest{}, up)) {
        return false;
    }
    wire::InitDecrypterReply challenge;
    if (!call(2, wire::InitDecrypterRequest{keyId, widevine::clearkey::widevineInitData(keyId)},
              challenge)) {
        return false;
    }
    const std::string license = widevine::clearkey::license({{keyId, key}});
    const wire::LicenseRequest request{keyId, Bytes(license.begin(), license.end())};
    wire::LicenseReply taken;
    // After Hello the License reply must say ok; otherwise it is only posted, and success means it
    // encoded.
    if (saidHello_ ? !call(3, request, taken) || !taken.ok : !post(3, request)) {
        return false;
    }
    wire::CheckKeysReply keys;
    // Usable only when exactly one entry comes back, for this key id, marked usable.
    return call(4, wire::CheckKeysRequest{{keyId}}, keys) && keys.keys.size() == 1 &&
           keys.keys[0].keyId == keyId && keys.keys[0].usable;
}
