#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "WidevineClient.h"
#include "client/src/CallStats.h"
#include "client/src/ClientConnection.h"
#include "client/src/Span.h"

namespace widevine {

// The connection that a WidevineClient or a C handle holds, for every thread
// of a player: each call runs under the lock, recursive so that a message
// handler may call back in on its own thread.
class SharedConnection {
public:
    // With stats on (CallStats.h), a connection made from `connectBegan` on
    // counts its connecting as a request.
    explicit SharedConnection(ClientConnection connection = {},
                              CallStats::Clock::time_point connectBegan = {});

    // The connection's `method`, under the lock.
    template <typename Method, typename... Args>
    auto call(Method method, Args&&... args) {
        // The clock is read only with stats on.
        const CallStats::Clock::time_point entered =
            stats_ ? CallStats::Clock::now() : CallStats::Clock::time_point();
        std::lock_guard<std::recursive_mutex> guard(lock_);
        const CallStats::Turn turn(stats_.get(), entered);
        return (connection_.*method)(std::forward<Args>(args)...);
    }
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
    void countConnect(CallStats::Clock::time_point began);

    std::recursive_mutex lock_;
    // Declared before the connection, which points to it.
    std::unique_ptr<CallStats> stats_;
    ClientConnection connection_;
};

}  // namespace widevine
