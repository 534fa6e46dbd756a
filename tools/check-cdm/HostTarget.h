#pragma once

#include <cstdint>

namespace checkcdm {

// ELF e_machine values the checker names.
constexpr uint16_t kMachineX86 = 3;
constexpr uint16_t kMachineArm = 40;
constexpr uint16_t kMachineX86_64 = 62;
constexpr uint16_t kMachineAArch64 = 183;

// The target this checker was built for, which is the daemon's: a CDM must
// match it to be loaded by the daemon built alongside.
struct HostTarget {
    int bits;
    uint16_t machine;
    // Debian multiarch directory name, for the loader's default directories.
    const char* triple;
};

#if defined(__x86_64__)
constexpr HostTarget kHostTarget{64, kMachineX86_64, "x86_64-linux-gnu"};
#elif defined(__aarch64__)
constexpr HostTarget kHostTarget{64, kMachineAArch64, "aarch64-linux-gnu"};
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
constexpr HostTarget kHostTarget{32, kMachineArm, "arm-linux-gnueabihf"};
#elif defined(__arm__)
constexpr HostTarget kHostTarget{32, kMachineArm, "arm-linux-gnueabi"};
#elif defined(__i386__)
constexpr HostTarget kHostTarget{32, kMachineX86, "i386-linux-gnu"};
#else
#error "widevined-check-cdm: unknown target"
#endif

}  // namespace checkcdm
