#include "daemon/CdmWatch.h"

#include <unistd.h>

#include <utility>

#include "base/Log.h"
#include "cdm/CdmFileIoImpl.h"
#include "daemon/SafeLine.h"

CdmWatch::CdmWatch(std::chrono::milliseconds timeout, const DaemonNames& names, std::string profile)
    : names_(names),
      profile_(std::move(profile)),
      watchdog_(media::CdmWatchdog::Bounds::forTimeout(timeout),
                [this](const media::CdmWatchdog::Overrun& overrun) { endDaemon(overrun); }),
      crashSignals_(names_, watchdog_) {
    logging::out("Watching CDM calls: ", watchdog_.bounds().media.count(), " ms for media calls, ",
                 watchdog_.bounds().other.count(), " ms for the others");
}

void CdmWatch::endDaemon(const media::CdmWatchdog::Overrun& overrun) const {
    // The hung call may hold any lock of the command thread's, stdio's
    // included: the line and the names need none.
    SafeLine()
        .add("CDM call ")
        .add(media::nameOf(overrun.call))
        .add(" did not return after ")
        .add(static_cast<uint64_t>(overrun.ran.count()))
        .add(" ms: ending the daemon")
        .writeTo(STDERR_FILENO);
    names_.removeAll();
    // Last, as it allocates: a write the hung call had begun leaves its
    // temporary file, which the next daemon would otherwise remove.
    media::CdmFileIoImpl::removeStaleTemporaries(profile_);
    ::_exit(kCdmHungExitStatus);
}
