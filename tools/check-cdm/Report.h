#pragma once

#include <string>
#include <vector>

#include "tools/check-cdm/CdmProbe.h"
#include "tools/check-cdm/LibrarySearch.h"
#include "tools/check-cdm/SymbolVersions.h"

namespace checkcdm {

struct NeededLibrary {
    std::string name;
    std::string path;    // "" when not found
    std::string source;  // the search list its directory came from
    std::vector<SkippedFile> skipped;
};

struct EntryPoint {
    std::string name;
    bool required = true;
    bool present = false;
};

// Everything the checker found out about one file, in the order it checks.
// problems holds one line per reason the daemon could not use the library;
// the first one is the verdict's.
struct Report {
    std::string path;  // "" when the search found nothing
    std::string chosenBecause;
    std::vector<SkippedFile> skippedCandidates;
    bool readable = true;  // false: the file could not be read at all

    bool isElf = false;
    int bits = 0;
    uint16_t machine = 0;
    uint32_t flags = 0;
    std::string elf;       // "ELF 32-bit ARM"
    std::string host;      // this checker's (the daemon's) target
    std::string floatAbi;  // ARM only: "hard-float", "soft-float", "unmarked"
    int eabiVersion = 0;

    std::vector<NeededLibrary> needed;
    VersionCheck versions;
    std::vector<EntryPoint> entryPoints;

    bool loadTried = false;
    std::string loadNotTriedBecause;
    ProbeResult probe;
    int interfaceVersion = 0;  // what the daemon would use; 0 for none

    std::vector<std::string> problems;
    // Worth knowing, but no reason the daemon could not load it.
    std::vector<std::string> notes;

    bool loads() const { return readable && problems.empty(); }
    // "will load with interface 10", "will not load: <first problem>", ...
    std::string verdict() const;
    // 0 will load (or would, untried), 1 will not, 2 unreadable.
    int exitCode() const { return !readable ? 2 : loads() ? 0 : 1; }
};

// The plain-line form, ending with the verdict line.
std::string textReport(const Report& report);
// One JSON object with the same facts, "verdict" and "loads" included.
std::string jsonReport(const Report& report);

}  // namespace checkcdm
