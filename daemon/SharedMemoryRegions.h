#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/RegionView.h"
#include "daemon/SharedMemoryMapping.h"
#include "protocol/Protocol.h"

// Fixed in production; tests use names of their own.
struct RegionNames {
    std::string videoInput = wire::kVideoInputName;
    std::string videoOutput = wire::kVideoOutputName;
    std::string audioBuffer = wire::kAudioBufferName;
};

// The three POSIX shared-memory regions that carry bulk data between the
// client and the daemon. They have no header and no lock: their use is
// ordered by the request/reply exchange alone.
class SharedMemoryRegions {
public:
    explicit SharedMemoryRegions(RegionNames names = {});
    SharedMemoryRegions(const SharedMemoryRegions&) = delete;
    SharedMemoryRegions& operator=(const SharedMemoryRegions&) = delete;

    // Removes names left by an earlier run, then creates and maps all three.
    // On failure the regions already mapped stay mapped.
    bool create();

    // The mappings stay usable; a client that has them mapped keeps them.
    void removeNames() const;
    const RegionNames& names() const { return names_; }

    // Empty views until create() has mapped the region.
    RegionView videoInput() const { return videoInput_.view(); }
    RegionView videoOutput() const { return videoOutput_.view(); }
    RegionView audioBuffer() const { return audioBuffer_.view(); }

private:
    RegionNames names_;
    SharedMemoryMapping videoInput_;
    SharedMemoryMapping videoOutput_;
    SharedMemoryMapping audioBuffer_;
};
