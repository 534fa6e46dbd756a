#pragma once

#include <cstdint>

#include "clearkeycdm/FaultInjection.h"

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
//   CLEARKEY_CDM_RENEWAL=N     every license must be renewed every N seconds
//                              (LicenseRenewal.h); absent or not a whole
//                              number from 1 to kMaxRenewalSeconds: no renewal
//                              and no timers
//   CLEARKEY_CDM_DECODES=h264  the video codecs the decoder takes, split by
//                              commas (h264, vp9; default both); "none" makes
//                              a decrypt-only CDM, as some real ones are
//   CLEARKEY_CDM_DECODE_THREADS=2
//                              FFmpeg frame threads for the video decoder
//                              (1 to kMaxDecodeThreads; default and anything
//                              else: 1): the same pictures, faster, each
//                              coming a frame later per thread added
//   CLEARKEY_CDM_FAULT=crash:decode:5, CLEARKEY_CDM_FAULT_ONCE=<file>
//                              a crash, a hang or a slow call at the Nth
//                              call of a kind (FaultInjection.h)
struct CdmOptions {
    // The interface versions this CDM implements.
    static constexpr int kOldestVersion = 8;
    static constexpr int kNewestVersion = 11;
    // A day: longer intervals would never come up in a test run.
    static constexpr uint32_t kMaxRenewalSeconds = 24 * 60 * 60;
    static constexpr unsigned kMaxDecodeThreads = 16;

    static CdmOptions fromEnvironment();

    bool acceptsVersion(int version) const;
    bool decodes(uint32_t codec) const {
        return codec < 32 && (decodedCodecs & (1u << codec)) != 0;
    }
    // CLEARKEY_CDM_DECODES's value as a mask of cdm::VideoCodec bits.
    static uint32_t parseDecodedCodecs(const char* text);
    // CLEARKEY_CDM_RENEWAL's value in seconds, 0 when absent or invalid.
    static uint32_t parseRenewalSeconds(const char* text);
    // CLEARKEY_CDM_DECODE_THREADS's value, 1 when absent or invalid.
    static unsigned parseDecodeThreads(const char* text);

    // Bit n set: interface version n is accepted.
    uint32_t versionMask = (1u << 8) | (1u << 9) | (1u << 10) | (1u << 11);
    bool synchronousMessages = false;
    // 0: licenses are never renewed.
    uint32_t renewalSeconds = 0;
    // Bit n set: cdm::VideoCodec n is decoded (H.264 and VP9).
    uint32_t decodedCodecs = (1u << 2) | (1u << 3);
    unsigned decodeThreads = 1;
    FaultPlan fault;
};
