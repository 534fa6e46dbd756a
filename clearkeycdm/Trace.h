#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "protocol/UniqueFd.h"

// The call trace: with CLEARKEY_CDM_TRACE=<file>, one line is appended to the
// file for every call the host makes into the CDM and for the host callbacks
// worth checking, so tests can check the host's side of the contract.
//
// Line format (stable; tests grep it):
//
//   <name> <key>=<value> <key>=<value> ...\n
//
//   name    an entry point (CreateCdmInstance, InitializeCdmModule_4, ...), an
//           instance method (Decrypt, UpdateSession, ...), "host.<Method>" for
//           a callback into the host (host.Allocate, host.OnSessionMessage,
//           host.FileIO.Open, ...), "FileIOClient.<Method>" for a FileIO
//           completion, or "StateFile" for the outcome of the state file work.
//   values  integers and enum values in decimal (cdm enums by their numeric
//           value); booleans 0 or 1; byte strings (key ids, IVs, init data)
//           in lower-case hex, empty when there are none; text (session ids,
//           key systems, file names) as is, except bytes outside '!'..'~' and
//           '\' written as \xNN; subsample tables as clear:cipher pairs joined
//           by ',' (empty for none); our own outcomes as words
//           (result=accepted, result=resolved, ...).
//
// Lines of an instance carry instance=<n> right after the name. Calls that
// return a cdm::Status (Decrypt, DecryptAndDecodeFrame, DecryptAndDecodeSamples,
// Initialize*Decoder) are written when they return, with status=<n>; all other
// calls when they arrive, before any callback they cause. Key bytes and
// license contents never appear.
//
// DecryptAndDecodeFrame also shows the first bytes of its input (data_head,
// at most 16, as sent, so still encrypted where they were) and, after
// status=0, the picture it handed out: frame_width, frame_height, stride_y,
// stride_u, stride_v, offset_u, offset_v, frame_timestamp and frame_size (the
// buffer's byte count). InitializeVideoDecoder shows extra_data_head likewise.
//
// With CLEARKEY_CDM_RENEWAL: host.SetTimer shows delay_ms and context (the
// session's number, as TimerExpired's context=); the renewal is a
// host.OnSessionMessage with message_type=1; expired keys are a
// host.OnSessionKeysChange with has_additional_usable_key=0 and key_status=2
// at the end (usable keys show no key_status), followed by
// host.OnExpirationChange with expiry_ms, the expiry's wall time in
// milliseconds since the epoch. GetCurrentWallTime is not traced.
//
// The file is opened with O_APPEND and every line goes out in one write(), so
// lines from several threads, instances and processes never interleave.

class TraceLine {
public:
    explicit TraceLine(std::string_view name) : text_(name) {}

    template <typename T>
    TraceLine& num(std::string_view key, T value) {
        if constexpr (std::is_enum_v<T>) {
            return integer(key, static_cast<std::underlying_type_t<T>>(value));
        } else {
            return integer(key, value);
        }
    }
    TraceLine& flag(std::string_view key, bool value) { return integer(key, value ? 1 : 0); }
    TraceLine& hex(std::string_view key, const uint8_t* data, size_t size);
    TraceLine& text(std::string_view key, std::string_view value);
    TraceLine& text(std::string_view key, const char* data, size_t size) {
        return text(key, data ? std::string_view(data, size) : std::string_view());
    }

    const std::string& str() const { return text_; }

private:
    template <typename T>
    TraceLine& integer(std::string_view key, T value) {
        static_assert(std::is_integral_v<T>);
        start(key);
        text_ += std::to_string(value);
        return *this;
    }
    void start(std::string_view key);

    std::string text_;
};

class Trace {
public:
    // Reads CLEARKEY_CDM_TRACE; without it (or if the file cannot be opened)
    // the trace is off and write() does nothing.
    static Trace fromEnvironment();

    Trace() = default;
    explicit Trace(const char* path);

    bool enabled() const { return fd_.valid(); }
    // Thread-safe: one write() on an O_APPEND descriptor.
    void write(const TraceLine& line) const;

private:
    widevine::UniqueFd fd_;
};

// The trace as one CDM instance writes it: every line names the instance.
class InstanceTrace {
public:
    InstanceTrace(Trace trace, uint32_t instance) : trace_(std::move(trace)), instance_(instance) {}

    bool enabled() const { return trace_.enabled(); }
    uint32_t instance() const { return instance_; }
    TraceLine line(std::string_view name) const {
        return TraceLine(name).num("instance", instance_);
    }
    void write(const TraceLine& line) const { trace_.write(line); }

private:
    Trace trace_;
    uint32_t instance_;
};
