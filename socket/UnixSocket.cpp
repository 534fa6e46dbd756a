#include "socket/UnixSocket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "base/Log.h"
#include "protocol/Protocol.h"

namespace {

// The address length the socket is bound with: family plus the whole path field.
constexpr socklen_t kBindAddressLength = sizeof(sockaddr_un);
constexpr int kListenBacklog = 1;
constexpr mode_t kSocketMode = 0660;

}  // namespace

UnixSocket::UnixSocket(const std::string& path, int fd) : path_(path) {
    if (path_.empty()) {
        logging::err("Missing path for unix socket");
        return;
    }
    if (fd != -1) {
        fd_ = fd;
        valid_ = true;
        return;
    }

    widevine::UniqueFd created(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    // Descriptor 0 counts as a failure too.
    if (created.get() <= 0) {
        logging::err("Can't create unix socket");
        return;
    }
    ::unlink(path_.c_str());

    address_.sun_family = AF_UNIX;
    // The path and its terminating zero must fit the address's path field.
    const bool fits = path_.size() < sizeof(address_.sun_path);
    if (fits) {
        std::memcpy(address_.sun_path, path_.c_str(), path_.size() + 1);
    }
    if (!fits || ::bind(created.get(), reinterpret_cast<const sockaddr*>(&address_),
                        kBindAddressLength) != 0) {
        logging::err("Can't bind to unix socket");
        return;
    }
    // Connecting takes write permission: the daemon's user and group, whatever the umask.
    ::chmod(path_.c_str(), kSocketMode);
    if (::listen(created.get(), kListenBacklog) == -1) {
        logging::err("Can't listen to unix socket");
        return;
    }
    fd_ = created.get();
    created_ = std::move(created);
    valid_ = true;
}

UnixSocket::~UnixSocket() {
    // Only what the daemon created is closed and unlinked; a handed-over
    // socket and its path belong to the service manager.
    if (created_.valid()) {
        created_.reset();
        ::unlink(path_.c_str());
    }
    clients_.clear();
}

std::shared_ptr<UnixSocket::Client> UnixSocket::accept() {
    int fd;
    do {
        fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // Descriptor 0 counts as a failure too.
    if (fd <= 0) {
        widevine::UniqueFd failed(fd);
        return nullptr;
    }
    // A packet must fit the send buffer whole: the default one refuses the
    // longest replies (EMSGSIZE), and the client would wait for them forever.
    // The kernel doubles what is asked, up to twice its limit.
    const int sendBuffer = static_cast<int>(wire::kMaxReplySize);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) != 0) {
        logging::err("UnixSocket: cannot size the send buffer: ", std::strerror(errno));
    }
    auto client = std::make_shared<Client>(fd);
    clients_.push_back(client);
    return client;
}

UnixSocket::Client::Client(int fd) : fd_(fd), buffer_(wire::kMaxRequestSize) {}

UnixSocket::Client::~Client() = default;

UnixSocket::Client::Receive UnixSocket::Client::receive() {
    size_ = 0;
    // A packet longer than the buffer is cut; the rest of it is lost.
    const ssize_t result = ::recv(fd_.get(), buffer_.data(), buffer_.size(), 0);
    if (result > 0) {
        size_ = static_cast<size_t>(result);
        return Receive::kMessage;
    }
    if (result == 0) {
        fd_.reset();
        return Receive::kClosed;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        return Receive::kRetry;
    }
    logging::err("Error while reading from unix socket: ", result);
    return Receive::kFailed;
}

void UnixSocket::Client::send(const uint8_t* data, size_t size) {
    for (;;) {
        errno = 0;
        // MSG_NOSIGNAL: a client that has gone must cost the reply, not the process.
        const ssize_t result = ::send(fd_.get(), data, size, MSG_NOSIGNAL);
        if (result >= 0 && static_cast<size_t>(result) == size) {
            return;
        }
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A packet is taken whole or not at all: wait for room, then offer it again.
            pollfd writable{fd_.get(), POLLOUT, 0};
            ::poll(&writable, 1, -1);
            continue;
        }
        const int error = errno;
        auto byteAt = [&](size_t i) -> std::string {
            return i < size ? std::to_string(data[i]) : std::string("-");
        };
        logging::out("UnixSocketClient::send() : ERROR ", error, "! Data Size: ", size,
                     " [0]=", byteAt(0), " [1]=", byteAt(1), " [2]=", byteAt(2),
                     " [3]=", byteAt(3));
        return;
    }
}
