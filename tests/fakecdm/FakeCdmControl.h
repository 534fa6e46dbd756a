#pragma once

// The test's handle on the fake CDM library (FakeCdm.cpp). A test dlopens the
// same file the adapter opens, so both see one copy of the fake's state; the
// library hands out this table through its one extra export,
// "FakeCdmGetControl". Only plain structs and the published cdm types cross.

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cdm/ContentDecryptionModule.h"

// A field the called interface version does not have (scheme and pattern
// below version 10, the third Initialize flag below version 10).
constexpr uint32_t kFakeCdmAbsent = 0xFFFFFFFF;

// A version-11 instance reports two metrics through Host_11::ReportMetrics
// right after it records Initialize, each recorded as "host.ReportMetrics"
// before it is sent: kSdkVersion, then this name, which no MetricName has.
constexpr uint32_t kFakeCdmUnknownMetric = 1000;

// One call the fake received. Every pointer but data_pointer and pointer
// points into copies the fake keeps until reset().
struct FakeCdmCall {
    int version;         // interface version of the instance called; 0 for module entry points
    const char* method;  // "CreateCdmInstance", "Initialize", "Decrypt", ...,
                         // "host.ReportMetrics" for a call the fake made
    uint32_t promise_id;
    const char* session_id;
    uint32_t session_id_size;
    // Plain arguments in order: the version asked (CreateCdmInstance), the
    // flags (Initialize), session and init data type, stream type, query
    // result and masks, storage id version, metric name; codec, profile,
    // format (video) or codec, channels, bits, rate (audio).
    uint32_t args[4];
    // Key system, init data, response, certificate, decrypt input, extra data.
    const uint8_t* bytes;
    uint32_t bytes_size;
    // Decrypt, DecryptAndDecodeFrame, DecryptAndDecodeSamples: the input buffer.
    const uint8_t* data_pointer;  // as passed, to tell in-place use
    uint32_t encryption_scheme;   // also for decoder configs
    const uint8_t* key_id;
    uint32_t key_id_size;
    const uint8_t* iv;
    uint32_t iv_size;
    const cdm::SubsampleEntry* subsamples;
    uint32_t num_subsamples;
    cdm::Pattern pattern;
    int64_t timestamp;
    cdm::Size coded_size;  // InitializeVideoDecoder
    // CreateCdmInstance: the host GetCdmHost gave. Decrypt and decode calls:
    // what the host's Allocate returned.
    const void* pointer;
};

// How CreateSessionAndGenerateRequest answers: OnSessionMessage for a new
// session "fake-session-<n>" (n counts from 1 after reset), or nothing.
enum FakeCdmReply : int {
    kFakeCdmReplyNever = 0,
    kFakeCdmReplyInCall = 1,      // before the call returns
    kFakeCdmReplyFromThread = 2,  // from a thread of the fake's own, once the call has returned
    kFakeCdmReplyRejected = 3,    // no session: the request's promise is rejected in the call
};

struct FakeCdmControl {
    // Forgets calls, joins the fake's threads, restores the defaults: every
    // version accepted, replies in the call with body "challenge", no keys
    // reported, no close reported, decrypts succeed, allocating and writing.
    void (*reset)();
    // Bit N set: CreateCdmInstance accepts version N.
    void (*acceptVersions)(uint32_t mask);
    void (*replyToSessionRequest)(int reply, const uint8_t* body, uint32_t body_size);
    // UpdateSession reports these keys with OnSessionKeysChange before it
    // returns; none with count 0. The key ids are copied.
    void (*reportKeysOnUpdate)(const cdm::KeyInformation* keys, uint32_t count);
    // CloseSession reports OnSessionClosed before it returns.
    void (*reportCloseInCall)(bool report);
    // Status of Decrypt, the decode calls and the decoder initialisations.
    // With allocate, Decrypt and the decode calls ask the host's Allocate for
    // the data size plus extra_capacity; with write, Decrypt writes its output
    // there: clear bytes copied, cipher bytes XOR 0xFF.
    void (*scriptDecrypt)(uint32_t status, bool allocate, uint32_t extra_capacity, bool write);
    // Waits for the fake's threads; call before reading what they caused.
    void (*joinThreads)();
    uint32_t (*callCount)();
    const FakeCdmCall* (*call)(uint32_t index);
    // The next Initialize calls SetTimer(delay_ms, context) once: from inside
    // the call, or from a thread of the fake's when the test calls
    // releaseTimer (a FakeCdmReply value). TimerExpired records the context
    // as `pointer`, and args[0] = 1 when it runs on the thread that called
    // Initialize.
    void (*setTimerOnInitialize)(int from, int64_t delay_ms, void* context);
    // UpdateSession then also reports OnExpirationChange(expiry) and sends a
    // kLicenseRenewal message "renew", after the keys it reports.
    void (*renewOnUpdate)(double expiry);
    // How UpdateSession settles its promise (a FakeCdmReply): resolved in
    // the call (the default), resolved from a thread once the call has
    // returned, rejected in the call, or never.
    void (*settleUpdate)(int reply);
    // Lets the thread of setTimerOnInitialize set its timer: the test says
    // when the host is where it wants it. Unreleased, it ends without.
    void (*releaseTimer)();
    // Waits until `method` has been called `count` times in all; false
    // when that has not happened within timeout_ms.
    bool (*waitForCalls)(const char* method, uint32_t count, uint32_t timeout_ms);
};

extern "C" typedef const FakeCdmControl* (*FakeCdmGetControlFunc)();

// Opens the fake library at `path` (never closed, like the adapter's handle).
inline const FakeCdmControl* openFakeCdm(const char* path) {
    void* library = ::dlopen(path, RTLD_NOW);
    if (library == nullptr) {
        return nullptr;
    }
    auto get = reinterpret_cast<FakeCdmGetControlFunc>(::dlsym(library, "FakeCdmGetControl"));
    return get != nullptr ? get() : nullptr;
}

// The calls to `method`, oldest first.
inline std::vector<const FakeCdmCall*> fakeCdmCalls(const FakeCdmControl& cdm, const char* method) {
    std::vector<const FakeCdmCall*> calls;
    for (uint32_t i = 0; i < cdm.callCount(); ++i) {
        const FakeCdmCall* call = cdm.call(i);
        if (std::string(call->method) == method) {
            calls.push_back(call);
        }
    }
    return calls;
}

// Every call as "Method" or "Method@version", oldest first.
inline std::vector<std::string> fakeCdmTrace(const FakeCdmControl& cdm) {
    std::vector<std::string> trace;
    for (uint32_t i = 0; i < cdm.callCount(); ++i) {
        const FakeCdmCall* call = cdm.call(i);
        std::string entry = call->method;
        if (call->version != 0) {
            entry += "@" + std::to_string(call->version);
        }
        trace.push_back(entry);
    }
    return trace;
}

inline std::vector<uint8_t> fakeCdmBytes(const uint8_t* data, uint32_t size) {
    return data != nullptr ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
}
