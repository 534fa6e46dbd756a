#include "client/src/SharedRegion.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "protocol/UniqueFd.h"

namespace widevine {

SharedRegion::SharedRegion(SharedRegion&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SharedRegion& SharedRegion::operator=(SharedRegion&& other) noexcept {
    if (this != &other) {
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SharedRegion::~SharedRegion() {
    unmap();
}

void SharedRegion::unmap() {
    if (data_ != nullptr) {
        ::munmap(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }
}

namespace {

// The region's descriptor when it is exactly `expectedSize` bytes long.
UniqueFd openSized(const std::string& name, size_t expectedSize, std::string& error) {
    UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0));
    if (!fd.valid()) {
        error = "cannot open region " + name + ": " + std::strerror(errno);
        return UniqueFd();
    }
    // A region of another size means another protocol version or a stale
    // object; touching it could run past its end.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        error = "cannot stat region " + name + ": " + std::strerror(errno);
        return UniqueFd();
    }
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) != expectedSize) {
        error = "region " + name + " has " + std::to_string(st.st_size) + " bytes, expected " +
                std::to_string(expectedSize);
        return UniqueFd();
    }
    return fd;
}

// The region mapped read-write anywhere; null, with the reason, when it
// cannot be.
void* mapSized(const std::string& name, size_t size, std::string& error) {
    const UniqueFd fd = openSized(name, size, error);
    if (!fd.valid()) {
        return nullptr;
    }
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (address == MAP_FAILED) {
        error = "cannot map region " + name + ": " + std::strerror(errno);
        return nullptr;
    }
    return address;
}

}  // namespace

bool SharedRegion::open(const std::string& name,
                        size_t expectedSize,
                        SharedRegion& out,
                        std::string& error) {
    void* address = mapSized(name, expectedSize, error);
    if (address == nullptr) {
        return false;
    }
    out = SharedRegion(static_cast<uint8_t*>(address), expectedSize);
    return true;
}

bool SharedRegion::reopenInPlace(const std::string& name, std::string& error) {
    if (data_ == nullptr) {
        error = "region " + name + " was never mapped";
        return false;
    }
    void* fresh = mapSized(name, size_, error);
    if (fresh == nullptr) {
        return false;
    }
    // mremap onto the old address replaces that mapping atomically: a player
    // thread reading a picture never finds the address unmapped.
    if (::mremap(fresh, size_, size_, MREMAP_MAYMOVE | MREMAP_FIXED, data_) == MAP_FAILED) {
        error = "cannot move region " + name + " into place: " + std::strerror(errno);
        ::munmap(fresh, size_);
        return false;
    }
    return true;
}

}  // namespace widevine
