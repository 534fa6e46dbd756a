#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/check-cdm/ElfFile.h"

namespace checkcdm {

// "GLIBC_2.34" -> family "GLIBC", numbers {2, 34}. Names without a
// dotted number (GLIBC_PRIVATE) have none and are never "highest".
struct VersionName {
    std::string family;
    std::vector<unsigned long> numbers;
};
std::optional<VersionName> parseVersionName(const std::string& name);

// The highest numbered version of that family among names, or "".
std::string highestVersion(const std::string& family, const std::vector<std::string>& names);

struct FamilySummary {
    std::string family;    // GLIBC, GLIBCXX, CXXABI
    std::string provider;  // libc.so.6, libstdc++.so.6
    std::string needed;    // highest needed
    std::string provided;  // highest the resolved provider defines; "" if not resolved
};

struct MissingVersion {
    std::string version;
    std::string file;
    std::string highestProvided;  // same family, "" if the file has none
};

struct VersionCheck {
    std::vector<FamilySummary> families;  // only the families needed
    std::vector<MissingVersion> missing;
};

// What ld.so checks at load time: every version the library needs from a
// file must be defined by the file that resolved for it. providedByFile maps
// the needed file's name to its definitions; files that did not resolve are
// absent and skipped here (they are reported as not found).
VersionCheck checkVersions(const std::vector<VersionNeed>& needs,
                           const std::map<std::string, std::vector<std::string>>& providedByFile);

}  // namespace checkcdm
