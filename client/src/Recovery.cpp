/*
 * Restores a dead daemon's state on a new one. recover() reconnects; replay() then repeats from
 * the journal the hello, the CDM bring-up, each decrypter with its license, the video decoder's
 * configuration and the frames since the last key frame, timing each stage into the report.
 * mayTryAgain() keeps the time of every attempt in recent_ and refuses once maxRecoveries fall
 * within the window, so a daemon that keeps dying ends in kDisconnected. While replaying,
 * JournalAside detaches the journal from the connection and reattaches it on every exit.
 */
#include "client/src/Recovery.h"

#include <utility>

namespace widevine {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::microseconds since(Clock::time_point began) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
}

// Keeps the journal out of the connection while it replays what the journal
// holds, and puts it back.
class JournalAside {
public:
    JournalAside(ClientConnection& connection, SessionJournal& journal)
        : connection_(connection), journal_(journal) {
        // Detached for the replay so that the calls that replay the journal cannot add to or
        // rewrite the lists the replay is walking.
        connection_.setJournal(nullptr);
    }
    ~JournalAside() { connection_.setJournal(&journal_); }
    JournalAside(const JournalAside&) = delete;
    JournalAside& operator=(const JournalAside&) = delete;

private:
    ClientConnection& connection_;
    SessionJournal& journal_;
};

}  // namespace

Recovery::Recovery(RecoveryOptions options)
    : options_(std::move(options)), journal_(options_.maxReplayBytes) {}

// A sliding window: with maxRecoveries 3 and a 60 s window, attempts at 0, 10 and 20 s make a
// fourth at 30 s fail, while one at 61 s first drops the attempt at 0 and goes ahead. A
// maxRecoveries of 0 refuses every attempt, and a refused attempt is not recorded.
bool Recovery::mayTryAgain() {
    const Clock::time_point now = Clock::now();
    // A window of zero or less never forgets: the limit is for the client's life.
    while (!recent_.empty() && options_.window.count() > 0 &&
           now - recent_.front() >= options_.window) {
        recent_.pop_front();
    }
    if (recent_.size() >= options_.maxRecoveries) {
        return false;
    }
    recent_.push_back(now);
    return true;
}

std::string Recovery::givingUp() const {
    // The daemon that failed first plus each one the limit allowed: maxRecoveries 3 reads "4
    // times". A window under a second prints as 0 s.
    const unsigned failures = options_.maxRecoveries + 1;
    std::string text =
        "it failed " + (failures == 1 ? std::string("once") : std::to_string(failures) + " times");
    if (options_.window.count() > 0) {
        text += " within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(options_.window).count()) +
                " s";
    }
    return text;
}

Result<> Recovery::recover(ClientConnection& connection,
                           const std::string& cause,
                           RecoveryReport& report) {
    // Only the first cause is kept, so when one call needs several recover() calls the report
    // still names what started it.
    if (report.cause.empty()) {
        report.cause = cause;
    }
    std::string last = cause;
    for (;;) {
        if (!mayTryAgain()) {
            return {ClientError::kDisconnected,
                    "gave up on the daemon: " + givingUp() + " (last: " + last + ")"};
        }
        ++report.attempts;
        const Clock::time_point began = Clock::now();
        Result<> back = connection.reconnect(options_.reconnectWindow);
        report.reconnect += since(began);
        if (!back.ok()) {
            return {ClientError::kDisconnected,
                    "no new daemon answered after the last one failed (" + last +
                        "): " + back.message()};
        }
        Result<> replayed = replay(connection, report);
        if (replayed.ok()) {
            return replayed;
        }
        // A new daemon that also died goes round again under the limit; any other failure, such as
        // a refused license, is final.
        if (!lostDaemon(replayed.error())) {
            return replayed.failure("could not bring the new daemon back: ");
        }
        last = replayed.message();
    }
}

Result<> Recovery::replay(ClientConnection& connection, RecoveryReport& report) {
    JournalAside aside(connection, journal_);
    Clock::time_point began = Clock::now();
    // Only what the journal noted is repeated, and the first failure returns at once, with the
    // journal still detached until the guard's destructor runs.
    if (journal_.hello()) {
        if (Result<std::optional<DaemonInfo>> hello = connection.hello(); !hello.ok()) {
            return hello.failure();
        }
    }
    if (journal_.cdmIsUp()) {
        if (Result<> up = connection.initCdm(); !up.ok()) {
            return up;
        }
    }
    report.bringUp += since(began);

    began = Clock::now();
    for (const SessionJournal::Decrypter& decrypter : journal_.decrypters()) {
        if (Result<> licensed = relicense(connection, decrypter); !licensed.ok()) {
            return licensed;
        }
    }
    report.licenses += since(began);

    began = Clock::now();
    if (const std::optional<SessionJournal::VideoConfig>& video = journal_.video()) {
        Result<> configured = connection.initVideoDecoder(video->codec, video->width, video->height,
                                                          view(video->extraData), view(video->kid));
        if (!configured.ok()) {
            return configured;
        }
    }
    report.decoder += since(began);

    began = Clock::now();
    Result<> replayed = replayFrames(connection, report);
    report.replay += since(began);
    return replayed;
}

Result<> Recovery::relicense(ClientConnection& connection,
                             const SessionJournal::Decrypter& decrypter) {
    Result<std::vector<uint8_t>> challenge =
        connection.initDecrypter(view(decrypter.kid), view(decrypter.pssh));
    // Every journaled decrypter is reopened, but one that was never licensed stops at its
    // challenge; a failed open returns its own failure.
    if (!challenge.ok() || !decrypter.licensed) {
        return challenge.ok() ? Result<>(Unit{}) : Result<>(challenge.failure());
    }
    std::vector<uint8_t> license;
    // The license comes from options_.license first, else from the connection's message handler,
    // which is given the challenge as a request; with neither, recovery refuses.
    if (options_.license) {
        Result<std::vector<uint8_t>> fetched = options_.license(decrypter.kid, challenge.value());
        if (!fetched.ok()) {
            return fetched.failure("no license for the new daemon: ");
        }
        license = std::move(fetched.value());
    } else if (const MessageHandler& handler = connection.messageHandler()) {
        std::optional<std::vector<uint8_t>> answer = handler(
            SessionMessage{decrypter.kid, SessionMessage::kRequest, std::move(challenge.value())});
        if (!answer) {
            return {ClientError::kRefused, "no license for the new daemon: the handler gave none"};
        }
        license = std::move(*answer);
    } else {
        return {ClientError::kRefused,
                "no license for the new daemon: recovery has no license source"};
    }
    return connection.license(view(decrypter.kid), view(license));
}

Result<> Recovery::replayFrames(ClientConnection& connection, RecoveryReport& report) {
    // ANDed, so one incomplete journal among the call's recoveries leaves the whole report
    // incomplete.
    report.replayComplete = report.replayComplete && journal_.complete();
    for (const SessionJournal::Frame& frame : journal_.frames()) {
        Result<std::optional<FrameReport>> picture = connection.decodeAgain(frame);
        // A frame the CDM refused before is refused again; only a lost
        // daemon stops the replay.
        if (!picture.ok() && lostDaemon(picture.error())) {
            return picture.failure();
        }
        ++report.replayedFrames;
        report.replayedBytes += frame.bytes.size();
        if (picture.ok() && picture.value()) {
            // A decoder fed the same frames gives the same pictures: one the
            // old decoder never gave cannot be handed out in its turn now.
            if (journal_.handedOut(picture.value()->timestampUs)) {
                ++report.droppedPictures;
            } else {
                ++report.lostPictures;
            }
        }
    }
    // From here deliveredBefore() holds, so the pictures the old decoder already handed out can be
    // recognised until the next key frame.
    journal_.replayed();
    // The frame in flight when the daemon went goes again with the call that
    // sent it, which may send it from the region.
    if (std::optional<SessionJournal::Frame> inFlight = journal_.takeUnanswered()) {
        connection.restoreInput(view(inFlight->bytes));
    }
    return Unit{};
}

// Does nothing when no callback was set.
void Recovery::recovered(const RecoveryReport& report) const {
    if (options_.recovered) {
        options_.recovered(report);
    }
}

}  // namespace widevine
