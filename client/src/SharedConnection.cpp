/*
 * Serialises a player's threads on one ClientConnection and, with recovery on, keeps a Recovery
 * whose journal the connection writes to. replace() and setRecovery() swap the connection or the
 * Recovery under the lock and keep the connection's journal pointer on the current Recovery.
 * decryptRawData() splits a long packet list into calls sized by RawDataBatch, and each call takes
 * the lock through call() on its own.
 */
#include "client/src/SharedConnection.h"

#include "client/src/RawDataBatch.h"

namespace widevine {

SharedConnection::SharedConnection(ClientConnection connection,
                                   CallStats::Clock::time_point connectBegan)
    : stats_(CallStats::fromEnvironment()), connection_(std::move(connection)) {
    connection_.setStats(stats_.get());
    countConnect(connectBegan);
}

void SharedConnection::replace(ClientConnection connection,
                               CallStats::Clock::time_point connectBegan) {
    const CallLock::Hold hold(lock_, CallLock::Priority::kNormal);
    connection_ = std::move(connection);
    connection_.setStats(stats_.get());
    // A new connection: the daemon has been told nothing yet.
    if (recovery_) {
        // Same options, fresh journal: the old journal describes a daemon this connection never
        // spoke to.
        recovery_ = std::make_unique<Recovery>(recovery_->options());
    }
    connection_.setJournal(recovery_ ? &recovery_->journal() : nullptr);
    countConnect(connectBegan);
}

void SharedConnection::setRecovery(std::optional<RecoveryOptions> options) {
    const CallLock::Hold hold(lock_, CallLock::Priority::kNormal);
    // Detached before the old Recovery is destroyed, so the connection never holds a pointer to a
    // freed journal.
    connection_.setJournal(nullptr);
    recovery_.reset();
    if (options) {
        recovery_ = std::make_unique<Recovery>(std::move(*options));
        connection_.setJournal(&recovery_->journal());
    }
}

void SharedConnection::countConnect(CallStats::Clock::time_point began) {
    // A default time point means no start was given, and a connection that is not connected counts
    // nothing.
    if (stats_ && connection_.connected() && began != CallStats::Clock::time_point()) {
        stats_->exchanged(CallStats::kConnect, began, CallStats::Clock::now());
    }
}

Result<std::vector<PacketResult>> SharedConnection::decryptRawData(
    ByteView kid,
    Span<const PacketView> packets,
    Span<const Encryption> encryptions) {
    const bool listed = encryptions.size != 0;
    if (listed && encryptions.size != packets.size) {
        return {ClientError::kRefused, "DecryptRawData: not one encryption per packet"};
    }
    std::vector<PacketResult> results;
    size_t first = 0;
    // do-while: an empty packet list still makes one call, with an empty batch.
    do {
        RawDataBatch batch(kid.size, listed);
        size_t end = first;
        while (end < packets.size &&
               batch.add(packets[end].data.size, packets[end].iv.size, packets[end].subsamples.size,
                         listed ? encryptions[end].keyId.size() : 0)) {
            ++end;
        }
        const Span<const PacketView> batchPackets{packets.data + first, end - first};
        const Span<const Encryption> batchEncryptions =
            listed ? Span<const Encryption>{encryptions.data + first, end - first}
                   : Span<const Encryption>{};
        Result<std::vector<PacketResult>> done =
            call(&ClientConnection::decryptRawData, kid, batchPackets, batchEncryptions);
        if (!done.ok()) {
            return done;
        }
        results.insert(results.end(), done.value().begin(), done.value().end());
        // Stops when the daemon answered fewer packets than were sent or the last one failed; the
        // results then hold only the answered packets, so the caller sees where it ended.
        if (done.value().size() < batchPackets.size ||
            (batchPackets.size != 0 && !done.value().back().ok)) {
            break;
        }
        first = end;
    } while (first < packets.size);
    return results;
}

}  // namespace widevine
