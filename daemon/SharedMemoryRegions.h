#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/Protocol.h"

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
    ~SharedMemoryRegions();
    SharedMemoryRegions(const SharedMemoryRegions&) = delete;
    SharedMemoryRegions& operator=(const SharedMemoryRegions&) = delete;

    // Removes names left by an earlier run, then creates and maps all three.
    // On failure the regions already mapped stay mapped.
    bool create();

    // The mappings stay usable; a client that has them mapped keeps them.
    void removeNames() const;

    uint8_t* videoInput() const { return videoInput_; }
    uint8_t* videoOutput() const { return videoOutput_; }
    uint8_t* audioBuffer() const { return audioBuffer_; }

private:
    RegionNames names_;
    uint8_t* videoInput_ = nullptr;
    uint8_t* videoOutput_ = nullptr;
    uint8_t* audioBuffer_ = nullptr;
};
