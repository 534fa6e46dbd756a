/*
 * Checks the symbol versions a library needs against those its resolved dependencies define, which
 * ld.so also checks at load time. A version name splits into a family and a list of numbers, and
 * highestVersion picks a family's largest by comparing those lists. checkVersions records each
 * needed version that is absent from its resolved file. It summarizes the highest needed and
 * provided versions for each listed family, then sorts the missing list by family rank and by
 * descending version.
 */
#include "tools/check-cdm/SymbolVersions.h"

#include <algorithm>
#include <utility>

namespace checkcdm {

namespace {

// A version family and the soname expected to define it.
struct Family {
    const char* name;
    const char* provider;
};
// The families a CDM build's toolchain decides, and their providers.
constexpr Family kFamilies[] = {
    {"GLIBC", "libc.so.6"},
    {"GLIBCXX", "libstdc++.so.6"},
    {"CXXABI", "libstdc++.so.6"},
};

// Compares element by element, and a prefix is less, so {2,3} < {2,3,4} < {2,4}.
bool lessThan(const VersionName& a, const VersionName& b) {
    return std::lexicographical_compare(a.numbers.begin(), a.numbers.end(), b.numbers.begin(),
                                        b.numbers.end());
}

// C library first: the most common mismatch, and the one to name.
size_t familyRank(const std::string& family) {
    // Families not in kFamilies all get rank 3, so they sort after CXXABI and then by name.
    size_t rank = 0;
    for (const Family& f : kFamilies) {
        if (family == f.name) {
            return rank;
        }
        ++rank;
    }
    return rank;
}

}  // namespace

std::optional<VersionName> parseVersionName(const std::string& name) {
    const size_t underscore = name.rfind('_');
    // Rejects a name with no underscore, a leading one or a trailing one. The last underscore
    // splits it, so "GLIBC_2.34" gives family GLIBC.
    if (underscore == std::string::npos || underscore == 0 || underscore + 1 == name.size()) {
        return std::nullopt;
    }
    VersionName version;
    version.family = name.substr(0, underscore);
    unsigned long number = 0;
    bool digits = false;
    // Runs one past the end with a virtual '.', which flushes the last number: "2.34" pushes 2,
    // then 34. A leading, doubled or trailing dot, or any other character, rejects the name.
    for (size_t i = underscore + 1; i <= name.size(); ++i) {
        const char c = i < name.size() ? name[i] : '.';
        if (c >= '0' && c <= '9') {
            // The cap keeps number*10 + digit within even a 32-bit unsigned long.
            if (number > 100000000) {
                return std::nullopt;
            }
            number = number * 10 + static_cast<unsigned long>(c - '0');
            digits = true;
        } else if (c == '.' && digits) {
            version.numbers.push_back(number);
            number = 0;
            digits = false;
        } else {
            return std::nullopt;
        }
    }
    return version;
}

std::string highestVersion(const std::string& family, const std::vector<std::string>& names) {
    std::string best;
    std::optional<VersionName> bestVersion;
    for (const std::string& name : names) {
        auto version = parseVersionName(name);
        if (!version || version->family != family) {
            continue;
        }
        // Only a strictly greater version replaces the best, so on equal numbers the first name is
        // kept.
        if (!bestVersion || lessThan(*bestVersion, *version)) {
            bestVersion = version;
            best = name;
        }
    }
    return best;
}

VersionCheck checkVersions(const std::vector<VersionNeed>& needs,
                           const std::map<std::string, std::vector<std::string>>& providedByFile) {
    VersionCheck check;
    std::vector<std::string> allNeeded;
    for (const VersionNeed& need : needs) {
        allNeeded.insert(allNeeded.end(), need.versions.begin(), need.versions.end());
        auto provided = providedByFile.find(need.file);
        // Unresolved files are skipped, because they are reported as not found instead.
        if (provided == providedByFile.end()) {
            continue;
        }
        for (const std::string& version : need.versions) {
            const auto& defined = provided->second;
            if (std::find(defined.begin(), defined.end(), version) != defined.end()) {
                continue;
            }
            auto parsed = parseVersionName(version);
            // A needed name that does not parse gets no highest-provided hint.
            check.missing.push_back(
                {version, need.file, parsed ? highestVersion(parsed->family, defined) : ""});
        }
    }
    for (const Family& family : kFamilies) {
        // The summaries pool the versions needed from every file. A family that is never needed is
        // left out.
        std::string needed = highestVersion(family.name, allNeeded);
        if (needed.empty()) {
            continue;
        }
        auto provided = providedByFile.find(family.provider);
        check.families.push_back({family.name, family.provider, needed,
                                  provided == providedByFile.end()
                                      ? ""
                                      : highestVersion(family.name, provided->second)});
    }
    // Per family, the highest missing version first: it is the one worth
    // naming.
    auto key = [](const MissingVersion& m) {
        // A version that does not parse keys as its whole name with no numbers, so it forms its
        // own group.
        return parseVersionName(m.version).value_or(VersionName{m.version, {}});
    };
    std::stable_sort(check.missing.begin(), check.missing.end(),
                     [&](const MissingVersion& a, const MissingVersion& b) {
                         const VersionName x = key(a), y = key(b);
                         if (x.family != y.family) {
                             return std::make_pair(familyRank(x.family), x.family) <
                                    std::make_pair(familyRank(y.family), y.family);
                         }
                         // The arguments are swapped to give descending order within a family.
                         // stable_sort keeps equal versions from different files in their input
                         // order.
                         return lessThan(y, x);
                     });
    return check;
}

}  // namespace checkcdm
