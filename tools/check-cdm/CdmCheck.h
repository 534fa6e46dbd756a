#pragma once

#include <chrono>
#include <string>

#include "tools/check-cdm/LibrarySearch.h"
#include "tools/check-cdm/Report.h"

namespace checkcdm {

// The name the daemon dlopen()s.
constexpr char kCdmLibraryName[] = "libwidevinecdm.so";
// Long enough for a CDM that reads its files at start-up on a slow device.
constexpr std::chrono::milliseconds kDefaultLoadTimeout{10000};

struct CheckOptions {
    std::string path;  // "" for the library the daemon would load
    bool load = true;
    std::chrono::milliseconds timeout = kDefaultLoadTimeout;
};

// Runs every check on one library: the file alone first (ELF class and
// machine, ARM float ABI, needed libraries and their symbol versions, entry
// points), then, when those pass and loading is wanted, the probe.
Report checkCdm(const CheckOptions& options, const LibrarySearch& search);

}  // namespace checkcdm
