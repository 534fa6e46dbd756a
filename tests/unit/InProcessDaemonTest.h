/*
 * Runs a real WidevineDaemon on a background thread, with the fake CDM as its library and socket
 * and region names unique to this process, then connects a SOCK_SEQPACKET client to it. Tests talk
 * to the daemon through that socket: `call` sends a request and waits for the one reply with the
 * same id, `post` only sends, and `sync` waits behind a drain request. `SetUpWithCdm` must connect
 * before any of these is used. TearDown closes the client first, and only then joins the thread.
 */
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "daemon/WidevineDaemon.h"
#include "protocol/DrainVideo.h"
#include "protocol/Message.h"
#include "protocol/UniqueFd.h"
#include "tests/fakecdm/FakeCdmTest.h"

// The daemon in a thread of this process, with the fake CDM as its CDM
// library, and a client connection to it.
class InProcessDaemonTest : public FakeCdmTest {
protected:
    void SetUpWithCdm() override {
        // The process id keeps the socket path and the three region names apart from those of any
        // other test binary running at the same time.
        const std::string tag = std::to_string(::getpid());
        settings_.socketPath = "/tmp/widevined-timers-" + tag;
        settings_.regionNames = {"/wvtimers" + tag + "in", "/wvtimers" + tag + "out",
                                 "/wvtimers" + tag + "audio"};
        settings_.cdmLibrary = FAKE_CDM_PATH;
        settings_.cdmProfile = "/nonexistent/";
        // The fake CDM relies on no pause.
        settings_.cdmConfig.decryptPause = std::chrono::nanoseconds::zero();
        // The daemon is built inside the thread. If it fails to initialize, the thread ends at
        // once, nothing ever listens, and `connect` below fails after its last try.
        daemon_ = std::thread([this] {
            WidevineDaemon daemon(settings_);
            if (daemon.initialized()) {
                daemon.run();
            }
        });
        ASSERT_TRUE(connect());
    }

    void TearDown() override {
        // The daemon ends when its client leaves.
        socket_.reset();
        // Closing `socket_` just above is what lets `run` return. Without that, this join would
        // wait forever.
        if (daemon_.joinable()) {
            daemon_.join();
        }
        cdm_->reset();
    }

    bool connect() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, settings_.socketPath.c_str(), sizeof(address.sun_path) - 1);
        // The daemon thread may not be listening yet.
        for (int attempt = 0; attempt < 500; ++attempt) {
            // A new socket is made on each try. With 500 tries 10 ms apart, the daemon thread has
            // about five seconds to start listening.
            socket_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
            if (::connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
                0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Returns nullopt if encoding, sending or decoding fails, or the reply id does not match. It
    // also returns nullopt if no packet arrives within 5000 ms, or if recv reports an error or a
    // closed peer (0). The reply is read as a single packet into a 256-byte buffer.
    template <typename Reply, typename Request>
    std::optional<Reply> call(uint16_t id, const Request& request) {
        const std::optional<Bytes> message = wire::encodeRequest(id, request);
        if (!message || ::send(socket_.get(), message->data(), message->size(), 0) < 0) {
            return std::nullopt;
        }
        pollfd readable{socket_.get(), POLLIN, 0};
        if (::poll(&readable, 1, 5000) != 1) {
            return std::nullopt;
        }
        Bytes buffer(256);
        const ssize_t size = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
        if (size <= 0) {
            return std::nullopt;
        }
        wire::ByteReader reader(buffer.data(), static_cast<size_t>(size));
        Reply reply;
        // The reply id is read first, which leaves the reader at the body for `decode`. A reply
        // left over from another request fails this check.
        if (wire::decodeReplyId(reader) != id || !reply.decode(reader)) {
            return std::nullopt;
        }
        return reply;
    }

    // For requests that are never answered.
    template <typename Request>
    void post(const Request& request, uint16_t id = 0x9999) {
        // No reply is read here. If the daemon did answer, that packet would stay queued and the
        // next `call` would read it and fail its id check.
        const std::optional<Bytes> message = wire::encodeRequest(id, request);
        ASSERT_TRUE(message);
        ASSERT_GE(::send(socket_.get(), message->data(), message->size(), 0), 0);
    }

    // Answered once every request before it has been handled.
    void sync() { ASSERT_TRUE(call<wire::DrainVideoReply>(0x7777, wire::DrainVideoRequest{})); }

    // The daemon thread reads this through the captured `this`. It is filled in before the thread
    // starts and is not written afterwards.
    WidevineDaemon::Settings settings_;
    std::thread daemon_;
    widevine::UniqueFd socket_;
};
