#include "daemon/WidevineDaemon.h"

#include <poll.h>
#include <systemd/sd-daemon.h>

#include <utility>

#include "common/Log.h"
#include "daemon/CommandRouter.h"
#include "daemon/Dispatcher.h"

WidevineDaemon::WidevineDaemon() : WidevineDaemon(Settings{}) {}

WidevineDaemon::WidevineDaemon(Settings settings)
    : regions_(std::move(settings.regionNames)),
      cdmLibrary_(std::move(settings.cdmLibrary)),
      cdmProfile_(std::move(settings.cdmProfile)) {
    if (construct(settings.socketPath)) {
        running_ = true;
        initialized_ = true;
    }
}

bool WidevineDaemon::construct(const std::string& socketPath) {
    // 0: leave the hand-over variables in the environment.
    const int handedOver = sd_listen_fds(0);
    const int listenFd = handedOver >= 1 ? SD_LISTEN_FDS_START : -1;
    socket_ = std::make_unique<UnixSocket>(socketPath, listenFd);
    if (!socket_->valid()) {
        logging::err("Couldn't initialize UNIX socket!");
        return false;
    }

    if (!regions_.create()) {
        return false;
    }

    logging::out("Waiting for UNIX socket client!");
    client_ = socket_->accept();
    // The main loop needs a connected client.
    if (!client_) {
        return false;
    }
    logging::out("UNIX socket client connected!");
    return true;
}

WidevineDaemon::~WidevineDaemon() {
    regions_.removeNames();
    context_.reset();
    client_.reset();
    socket_.reset();
}

void WidevineDaemon::run() {
    CommandRouter router(*this);
    Dispatcher dispatcher(
        router, [this](const std::vector<uint8_t>& reply) { sendReply(reply); },
        regions_.videoInput(), regions_.audioBuffer());

    while (running_) {
        pollfd readable{client_->descriptor(), POLLIN | POLLHUP, 0};
        if (::poll(&readable, 1, -1) <= 0) {
            continue;
        }
        // An error condition goes to the receive too, which then fails and
        // ends the loop instead of polling the same condition forever.
        if ((readable.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) {
            continue;
        }
        switch (client_->receive()) {
            case UnixSocket::Client::Receive::kMessage:
                dispatcher.dispatch(client_->data(), client_->size());
                break;
            case UnixSocket::Client::Receive::kRetry:
                break;
            case UnixSocket::Client::Receive::kClosed:
            case UnixSocket::Client::Receive::kFailed:
                running_ = false;
                break;
        }
    }
}

void WidevineDaemon::sendReply(const std::vector<uint8_t>& reply) {
    client_->send(reply);
}
