#pragma once

#include <cstdint>

// The development CDM's test hooks, read from the environment:
//
//   CLEARKEY_CDM_VERSIONS=9,8  interface versions CreateCdmInstance accepts
//                              (default: 11,10,9,8; "11" alone makes a CDM
//                              that only a host trying 11 can use)
//   CLEARKEY_CDM_SYNC=1        license requests (and OnInitialized) are sent
//                              inside the call that causes them instead of
//                              from the CDM's own thread
//   CLEARKEY_CDM_TRACE=<file>  call trace (Trace.h)
//   CLEARKEY_CDM_DEBUG=1       diagnostics on standard error (DebugLog.h)
struct CdmOptions {
    // The interface versions this CDM implements.
    static constexpr int kOldestVersion = 8;
    static constexpr int kNewestVersion = 11;

    static CdmOptions fromEnvironment();

    bool acceptsVersion(int version) const;

    // Bit n set: interface version n is accepted.
    uint32_t versionMask = (1u << 8) | (1u << 9) | (1u << 10) | (1u << 11);
    bool synchronousMessages = false;
};
