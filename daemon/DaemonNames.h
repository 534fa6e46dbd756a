#pragma once

#include <cstddef>
#include <string>

// The names this daemon made: its shared-memory regions, and the socket's
// path when it created the socket itself. Copied into fixed buffers up front
// so that a crash handler, or the watchdog's thread while the command thread
// hangs holding who knows what, can remove them without allocating or
// taking a lock.
class DaemonNames {
public:
    // Names longer than a buffer are not kept: they could not be removed safely.
    void addRegion(const std::string& name);
    void addSocketPath(const std::string& path);

    // Async-signal-safe: shm_unlink and unlink only; a name already gone is no error.
    void removeAll() const;

private:
    static constexpr size_t kMaxNames = 4;
    static constexpr size_t kMaxLength = 108;  // a Unix socket's path field

    struct Name {
        bool region = false;
        char text[kMaxLength + 1] = {};
    };

    void add(const std::string& text, bool region);

    Name names_[kMaxNames];
    size_t count_ = 0;
};
