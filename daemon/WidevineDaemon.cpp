#include "daemon/WidevineDaemon.h"

#include <poll.h>
#include <systemd/sd-daemon.h>

#include <utility>

#include "base/Log.h"
#include "cdm/CdmAdapter.h"
#include "cdm/CdmFileIoImpl.h"
#include "daemon/CommandSet.h"
#include "daemon/Dispatcher.h"
#include "daemon/SpinWait.h"
#include "decrypt/WidevineAdapterClient.h"
#include "decrypt/WidevineContext.h"

WidevineDaemon::WidevineDaemon() : WidevineDaemon(Settings{}) {}

WidevineDaemon::WidevineDaemon(Settings settings)
    : regions_(std::move(settings.regionNames)),
      cdmLibrary_(std::move(settings.cdmLibrary)),
      cdmProfile_(std::move(settings.cdmProfile)),
      stopSignals_(settings.stopSignals),
      cdmCallTimeout_(settings.cdmCallTimeout),
      cdmConfig_(settings.cdmConfig),
      timers_(std::move(settings.timerClock)) {
    if (construct(settings.socketPath, settings.preloadCdm)) {
        state_.start();
    }
}

bool WidevineDaemon::construct(const std::string& socketPath, bool preloadCdm) {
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

    if (cdmCallTimeout_.count() > 0) {
        DaemonNames names;
        names.addRegion(regions_.names().videoInput);
        names.addRegion(regions_.names().videoOutput);
        names.addRegion(regions_.names().audioBuffer);
        names.addSocketPath(socket_->createdPath());
        watch_ = std::make_unique<CdmWatch>(cdmCallTimeout_, names, cdmProfile_);
        cdmConfig_.watchdog = &watch_->watchdog();
    }

    // A write the last daemon was killed in may have left its temporary file.
    if (const size_t removed = media::CdmFileIoImpl::removeStaleTemporaries(cdmProfile_)) {
        logging::out("Removed ", removed, " stale temporary files of the CDM's storage");
    }

    if (preloadCdm) {
        logging::out("Loading ", cdmLibrary_, " ahead of the client");
        preload_ = std::make_unique<media::CdmPreload>(cdmLibrary_);
    }

    logging::out("Waiting for UNIX socket client!");
    if (!awaitClient()) {
        return false;
    }
    client_ = socket_->accept();
    // The main loop needs a connected client.
    if (!client_) {
        return false;
    }
    logging::out("UNIX socket client connected!");
    return true;
}

bool WidevineDaemon::awaitClient() {
    if (stopSignals_ == nullptr) {
        return true;
    }
    for (;;) {
        pollfd waits[] = {{socket_->descriptor(), POLLIN, 0},
                          {stopSignals_->descriptor(), POLLIN, 0}};
        if (::poll(waits, 2, -1) <= 0) {
            continue;
        }
        if (waits[1].revents != 0 && stopRequested()) {
            return false;
        }
        if (waits[0].revents != 0) {
            return true;
        }
    }
}

bool WidevineDaemon::stopRequested() {
    const std::string signal = stopSignals_->take();
    if (signal.empty()) {
        return false;
    }
    logging::out("Received ", signal, ", shutting down");
    return true;
}

WidevineDaemon::~WidevineDaemon() {
    regions_.removeNames();
    // The decoder first: it drains and releases the CDM's decoder through the context's client.
    decoders_.clear();
    contexts_.replace(nullptr);
    client_.reset();
    socket_.reset();
}

bool WidevineDaemon::bringUpCdm() {
    // The new CDM comes up before the old one goes, so the old adapter's
    // teardown runs while the new instance exists. The decoder uses the old
    // one and goes first.
    const RegionView output = regions_.videoOutput();
    auto context = std::make_unique<WidevineContext>(cdmLibrary_, cdmProfile_, output.data,
                                                     static_cast<uint32_t>(output.size), &timers_,
                                                     &features_, cdmConfig_);
    const bool up = context->client()->isValid();
    decoders_.clear();
    contexts_.replace(std::move(context));
    return up;
}

void WidevineDaemon::run() {
    Dispatcher dispatcher(*this);
    CommandSet commands({[this] { return bringUpCdm(); }, state_, contexts_, decoders_, timers_,
                         features_, regions_.videoInput(), regions_.audioBuffer(), *this});
    commands.routeInto(dispatcher);
    SpinWait spinWait;

    while (state_.running()) {
        // The client, and the CDM's timers: the wait ends at the earliest
        // deadline, or when a CDM thread sets a timer. Without timers it
        // waits for the client alone, however long.
        // A negative descriptor is skipped: no stop signals without them.
        pollfd waits[] = {{client_->descriptor(), POLLIN | POLLHUP, 0},
                          {timers_.wakeDescriptor(), POLLIN, 0},
                          {stopSignals_ ? stopSignals_->descriptor() : -1, POLLIN, 0}};
        int ready = 0;
        if (const SpinWait::Clock::duration spin = spinWait.budget(); spin.count() > 0) {
            const SpinWait::Clock::time_point until = SpinWait::Clock::now() + spin;
            while ((ready = ::poll(waits, 3, 0)) == 0 && SpinWait::Clock::now() < until) {
            }
        }
        if (ready == 0) {
            ready = ::poll(waits, 3, timers_.msUntilNext());
        }
        if (waits[1].revents != 0) {
            timers_.clearWake();
        }
        if (waits[2].revents != 0 && stopRequested()) {
            state_.stop();
            break;
        }
        fireDueTimers();
        if (ready <= 0) {
            continue;
        }
        // An error condition goes to the receive too, which then fails and
        // ends the loop instead of polling the same condition forever.
        if ((waits[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) {
            continue;
        }
        switch (client_->receive()) {
            case UnixSocket::Client::Receive::kMessage:
                spinWait.arrived(SpinWait::Clock::now());
                dispatcher.dispatch(client_->data(), client_->size());
                spinWait.replied(SpinWait::Clock::now());
                break;
            case UnixSocket::Client::Receive::kRetry:
                break;
            case UnixSocket::Client::Receive::kClosed:
            case UnixSocket::Client::Receive::kFailed:
                state_.stop();
                break;
        }
    }
}

void WidevineDaemon::fireDueTimers() {
    // Between requests, on this thread: never inside another call into the CDM.
    for (const media::CdmTimers::Due& due : timers_.takeDue()) {
        due.adapter->TimerExpired(due.context);
    }
}

void WidevineDaemon::send(const Bytes& reply) {
    client_->send(reply);
}
