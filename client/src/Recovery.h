#pragma once

#include <chrono>
#include <deque>
#include <string>

#include "WidevineClient.h"
#include "client/src/ClientConnection.h"
#include "client/src/SessionJournal.h"

namespace widevine {

// Brings a connection whose daemon died back to where it was, on a new
// daemon, from what its journal noted (RecoveryOptions in WidevineClient.h
// says what that takes), and keeps count so that a CDM that fails again and
// again ends in an error instead of a loop.
class Recovery {
public:
    explicit Recovery(RecoveryOptions options);

    SessionJournal& journal() { return journal_; }
    const RecoveryOptions& options() const { return options_; }

    // Connects again and replays, trying another daemon when the new one
    // fails too, within the limit; `report` gathers the times. A failure is
    // final: the call that needed it fails with it.
    Result<> recover(ClientConnection& connection,
                     const std::string& cause,
                     RecoveryReport& report);
    // After the call that needed it was answered.
    void recovered(const RecoveryReport& report) const;

private:
    using Clock = std::chrono::steady_clock;

    // Counts one more daemon; false past the limit.
    bool mayTryAgain();
    // Why the limit ends it: "it failed 4 times within 60 s".
    std::string givingUp() const;
    Result<> replay(ClientConnection& connection, RecoveryReport& report);
    Result<> relicense(ClientConnection& connection, const SessionJournal::Decrypter& decrypter);
    Result<> replayFrames(ClientConnection& connection, RecoveryReport& report);

    RecoveryOptions options_;
    SessionJournal journal_;
    std::deque<Clock::time_point> recent_;
};

}  // namespace widevine
