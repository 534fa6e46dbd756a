#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace widevine {

// Owns the mapping of one shared-memory region the daemon created.
class SharedRegion {
public:
    SharedRegion() = default;
    SharedRegion(SharedRegion&& other) noexcept;
    SharedRegion& operator=(SharedRegion&& other) noexcept;
    SharedRegion(const SharedRegion&) = delete;
    SharedRegion& operator=(const SharedRegion&) = delete;
    ~SharedRegion();

    // Maps `name` read-write when it is exactly `expectedSize` bytes long.
    // On failure `error` says why, naming the region.
    static bool open(const std::string& name,
                     size_t expectedSize,
                     SharedRegion& out,
                     std::string& error);

    // Maps `name`, a region of this one's size, where this one is mapped,
    // in one step: pointers into the region stay valid and now reach the new
    // one. On failure the old mapping stays and `error` says why.
    bool reopenInPlace(const std::string& name, std::string& error);

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool mapped() const { return data_ != nullptr; }

private:
    SharedRegion(uint8_t* data, size_t size) : data_(data), size_(size) {}
    void unmap();

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace widevine
