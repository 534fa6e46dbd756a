#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "WidevineClient.h"
#include "client/src/ClientConnection.h"
#include "client/src/Span.h"

namespace widevine {

// The connection that a WidevineClient or a C handle holds, for every thread
// of a player: each call runs under the lock, recursive so that a message
// handler may call back in on its own thread.
class SharedConnection {
public:
    explicit SharedConnection(ClientConnection connection = {})
        : connection_(std::move(connection)) {}

    // The connection's `method`, under the lock.
    template <typename Method, typename... Args>
    auto call(Method method, Args&&... args) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        return (connection_.*method)(std::forward<Args>(args)...);
    }
    void replace(ClientConnection connection);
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
    std::recursive_mutex lock_;
    ClientConnection connection_;
};

}  // namespace widevine
