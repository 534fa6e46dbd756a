#include "clearkeycdm/CdmOptions.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Digits only, at most `max`: "2s" or "-1" turning into some value would
// hide a typo.
std::optional<uint32_t> wholeNumber(const char* text, uint32_t max) {
    if (!text || !*text) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        if (value > max) {
            return std::nullopt;
        }
    }
    return value;
}

}  // namespace

CdmOptions CdmOptions::fromEnvironment() {
    CdmOptions options;
    const char* versions = std::getenv("CLEARKEY_CDM_VERSIONS");
    if (versions && *versions) {
        // Decimal numbers split by anything else; unknown numbers are
        // ignored, so "7" accepts nothing. Empty counts as unset.
        options.versionMask = 0;
        const char* p = versions;
        while (*p) {
            if (*p < '0' || *p > '9') {
                ++p;
                continue;
            }
            int value = 0;
            while (*p >= '0' && *p <= '9') {
                value = value < 1000 ? value * 10 + (*p - '0') : value;
                ++p;
            }
            if (value >= kOldestVersion && value <= kNewestVersion) {
                options.versionMask |= 1u << value;
            }
        }
    }
    const char* sync = std::getenv("CLEARKEY_CDM_SYNC");
    options.synchronousMessages = sync && std::strcmp(sync, "1") == 0;
    options.renewalSeconds = parseRenewalSeconds(std::getenv("CLEARKEY_CDM_RENEWAL"));
    const char* decodes = std::getenv("CLEARKEY_CDM_DECODES");
    if (decodes && *decodes) {
        options.decodedCodecs = parseDecodedCodecs(decodes);
    }
    options.decodeThreads = parseDecodeThreads(std::getenv("CLEARKEY_CDM_DECODE_THREADS"));
    // A fault asked for and not injected would let a test pass for nothing:
    // say so whatever CLEARKEY_CDM_DEBUG says.
    std::string faultError;
    options.fault = FaultPlan::parse(std::getenv("CLEARKEY_CDM_FAULT"),
                                     std::getenv("CLEARKEY_CDM_FAULT_ONCE"), faultError);
    if (!faultError.empty()) {
        std::fprintf(stderr, "clearkeycdm: %s\n", faultError.c_str());
    }
    return options;
}

uint32_t CdmOptions::parseDecodedCodecs(const char* text) {
    // Names as cdm::VideoCodec numbers them; anything else ("none") adds nothing.
    uint32_t mask = 0;
    const std::string list(text);
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = std::min(list.find(',', start), list.size());
        const std::string name = list.substr(start, end - start);
        if (name == "h264") {
            mask |= 1u << 2;
        } else if (name == "vp9") {
            mask |= 1u << 3;
        }
        start = end + 1;
    }
    return mask;
}

unsigned CdmOptions::parseDecodeThreads(const char* text) {
    const std::optional<uint32_t> threads = wholeNumber(text, kMaxDecodeThreads);
    return threads && *threads > 0 ? *threads : 1;
}

uint32_t CdmOptions::parseRenewalSeconds(const char* text) {
    return wholeNumber(text, kMaxRenewalSeconds).value_or(0);
}

bool CdmOptions::acceptsVersion(int version) const {
    return version >= kOldestVersion && version <= kNewestVersion &&
           (versionMask & (1u << version)) != 0;
}
