#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "WidevineClient.h"
#include "client/src/CallLock.h"
#include "client/src/CallStats.h"
#include "client/src/ClientConnection.h"
#include "client/src/Recovery.h"
#include "client/src/Span.h"

namespace widevine {

// The connection that a WidevineClient or a C handle holds, for every thread
// of a player: each call runs under the lock (CallLock), the video calls
// first.
class SharedConnection {
public:
    // With stats on (CallStats.h), a connection made from `connectBegan` on
    // counts its connecting as a request.
    explicit SharedConnection(ClientConnection connection = {},
                              CallStats::Clock::time_point connectBegan = {});

    // The connection's `method`, under the lock. With recovery on, a call
    // that finds the daemon gone brings a new one to where the old one was
    // and goes again.
    template <typename Method, typename... Args>
    auto call(Method method, Args&&... args) {
        // The clock is read only with stats on.
        const CallStats::Clock::time_point entered =
            stats_ ? CallStats::Clock::now() : CallStats::Clock::time_point();
        const CallLock::Hold hold(lock_, priorityOf(method));
        const CallStats::Turn turn(stats_.get(), entered);
        using Returned = decltype((connection_.*method)(std::forward<Args>(args)...));
        if constexpr (!IsResult<Returned>::value) {
            return (connection_.*method)(std::forward<Args>(args)...);
        } else {
            if (!recovery_ || depth_ != 0) {
                Returned result = (connection_.*method)(std::forward<Args>(args)...);
                followVideo(method, result);
                return result;
            }
            // The arguments stay the caller's for a second try: none is moved.
            const Depth depth(depth_);
            const RecoveryClock::time_point began = RecoveryClock::now();
            Returned result = (connection_.*method)(args...);
            RecoveryReport report;
            while (!result.ok() && lostDaemon(result.error())) {
                if (Result<> back = recovery_->recover(connection_, result.message(), report);
                    !back.ok()) {
                    connection_.disconnect();
                    return Returned(back.failure());
                }
                result = (connection_.*method)(args...);
            }
            if (report.attempts != 0) {
                report.stall = std::chrono::duration_cast<std::chrono::microseconds>(
                    RecoveryClock::now() - began);
                recovery_->recovered(report);
            }
            followVideo(method, result);
            return result;
        }
    }
    // Recovery on, or off with nullopt.
    void setRecovery(std::optional<RecoveryOptions> options);
    void replace(ClientConnection connection, CallStats::Clock::time_point connectBegan = {});
    // None unless stats are on; fixed for the handle's life.
    CallStats* stats() const { return stats_.get(); }
    // For what stays as it is while connected, the regions: read without
    // waiting for a call in progress.
    const ClientConnection& unlocked() const { return connection_; }

    // In calls as RawDataBatch ends them, each under the lock on its own:
    // video may go between them.
    // No encryptions, or one per packet.
    Result<std::vector<PacketResult>> decryptRawData(ByteView kid,
                                                     Span<const PacketView> packets,
                                                     Span<const Encryption> encryptions = {});

private:
    using RecoveryClock = std::chrono::steady_clock;
    template <typename T>
    struct IsResult : std::false_type {};
    template <typename T>
    struct IsResult<Result<T>> : std::true_type {};
    // Counts the calls in progress on the lock's thread: one made from a
    // message handler or a recovery callback inside a call leaves recovery
    // to the call around it.
    class Depth {
    public:
        explicit Depth(unsigned& depth) : depth_(depth) { ++depth_; }
        ~Depth() { --depth_; }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;

    private:
        unsigned& depth_;
    };

    template <typename Method, typename Other>
    static bool same(Method method, Other other) {
        if constexpr (std::is_same_v<Method, Other>) {
            return method == other;
        } else {
            return false;
        }
    }
    // The calls a video decoder makes, about one per frame.
    template <typename Method>
    static CallLock::Priority priorityOf(Method method) {
        const bool video = same(method, &ClientConnection::decodeVideo) ||
                           same(method, &ClientConnection::decodeVideoInPlace) ||
                           same(method, &ClientConnection::drainVideo) ||
                           same(method, &ClientConnection::resetVideoDecoder) ||
                           same(method, &ClientConnection::initVideoDecoder);
        return video ? CallLock::Priority::kVideo : CallLock::Priority::kNormal;
    }
    // Tells the lock when the decoder was reset.
    template <typename Method, typename Returned>
    void followVideo(Method method, const Returned& result) {
        if (same(method, &ClientConnection::resetVideoDecoder) && result.ok()) {
            lock_.videoReset();
        }
    }
    void countConnect(CallStats::Clock::time_point began);

    CallLock lock_;
    // Declared before the connection, which points to it.
    std::unique_ptr<CallStats> stats_;
    ClientConnection connection_;
    // Declared after the connection, which points to its journal.
    std::unique_ptr<Recovery> recovery_;
    unsigned depth_ = 0;
};

}  // namespace widevine
