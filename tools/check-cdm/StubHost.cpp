#include "tools/check-cdm/StubHost.h"

#include <ctime>
#include <new>
#include <vector>

namespace checkcdm {

namespace {

class StubBuffer final : public cdm::Buffer {
public:
    explicit StubBuffer(uint32_t capacity) : bytes_(capacity) {}
    void Destroy() override { delete this; }
    uint32_t Capacity() const override { return static_cast<uint32_t>(bytes_.size()); }
    uint8_t* Data() override { return bytes_.data(); }
    void SetSize(uint32_t size) override { size_ = size <= bytes_.size() ? size : size_; }
    uint32_t Size() const override { return size_; }

private:
    std::vector<uint8_t> bytes_;
    uint32_t size_ = 0;
};

// Opens never complete: the CDM waits, which is harmless in a probe.
class StubFileIo final : public cdm::FileIO {
public:
    void Open(const char*, uint32_t) override {}
    void Read() override {}
    void Write(const uint8_t*, uint32_t) override {}
    void Close() override { delete this; }
};

}  // namespace

void* StubHost::getHost(int version, void* userData) {
    auto* host = static_cast<StubHost*>(userData);
    // The Host_N sub-object itself, not the StubHost: the CDM calls through
    // that face's vtable.
    switch (version) {
        case cdm::Host_8::kVersion:
            return static_cast<cdm::Host_8*>(host);
        case cdm::Host_9::kVersion:
            return static_cast<cdm::Host_9*>(host);
        case cdm::Host_10::kVersion:
            return static_cast<cdm::Host_10*>(host);
        case cdm::Host_11::kVersion:
            return static_cast<cdm::Host_11*>(host);
        default:
            return nullptr;
    }
}

cdm::Buffer* StubHost::Allocate(uint32_t capacity) {
    try {
        return new StubBuffer(capacity);
    } catch (const std::bad_alloc&) {
        return nullptr;  // the CDM sees an allocation failure, not a crash
    }
}

cdm::Time StubHost::GetCurrentWallTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

cdm::FileIO* StubHost::CreateFileIO(cdm::FileIOClient*) {
    return new (std::nothrow) StubFileIo();
}

}  // namespace checkcdm
