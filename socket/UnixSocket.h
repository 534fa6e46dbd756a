#pragma once

#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/UniqueFd.h"

// The daemon's listening socket (sequenced packets, so one receive is one
// request and one send is one reply), created at a path or handed over by the
// service manager, and the connections it accepts.
class UnixSocket {
public:
    class Client {
    public:
        enum class Receive {
            kMessage,  // message() holds one request
            kRetry,    // nothing to read after all (interrupted, or would block): poll again
            kClosed,   // the peer closed the connection
            kFailed,   // the receive failed
        };

        explicit Client(int fd);
        virtual ~Client();
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;

        int descriptor() const { return fd_.get(); }

        Receive receive();
        // The last message received; valid until the next receive.
        const uint8_t* data() const { return buffer_.data(); }
        size_t size() const { return size_; }

        // Sends one reply whole. Failure is only logged: the reply is lost.
        void send(const uint8_t* data, size_t size);
        void send(const std::vector<uint8_t>& reply) { send(reply.data(), reply.size()); }

    private:
        widevine::UniqueFd fd_;
        // Allocated once at full size and reused, so receiving never allocates.
        std::vector<uint8_t> buffer_;
        size_t size_ = 0;
    };

    // A descriptor other than -1 is a listening socket handed over by the
    // service manager: it is used as is, never closed, and its path never removed.
    UnixSocket(const std::string& path, int fd);
    virtual ~UnixSocket();
    UnixSocket(const UnixSocket&) = delete;
    UnixSocket& operator=(const UnixSocket&) = delete;

    bool valid() const { return valid_; }
    int descriptor() const { return fd_; }
    // The path this socket created and removes at the end; empty for a
    // handed-over socket, whose path is the service manager's.
    std::string createdPath() const { return created_.valid() ? path_ : std::string(); }

    // Blocks until a client connects; null on failure.
    std::shared_ptr<Client> accept();

private:
    bool valid_ = false;
    std::string path_;
    // The listening descriptor in use: created_'s, or one handed over, which
    // is only borrowed.
    int fd_ = -1;
    widevine::UniqueFd created_;
    sockaddr_un address_{};
    std::vector<std::shared_ptr<Client>> clients_;
};
