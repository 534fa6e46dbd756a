/*
 * Decides whether the daemon could load a given CDM shared library, and why not, without loading
 * it unless every static check passes. When no path is given, checkCdm picks the library the
 * daemon's search would find. It then runs in order: ELF identity against the host and the ARM
 * float ABI, a full parse needing section headers, needed libraries resolved as the dynamic loader
 * would with their symbol versions, and the exported entry points. Every check appends to one
 * Report's problems, and fatal steps return early. The load probe runs only when loading is
 * enabled and no problem was recorded.
 */
#include "tools/check-cdm/CdmCheck.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>

#include "tools/check-cdm/ElfFile.h"
#include "tools/check-cdm/FileBytes.h"
#include "tools/check-cdm/HostTarget.h"

namespace checkcdm {

namespace {

constexpr uint32_t kArmFloatHard = 0x400;  // EF_ARM_ABI_FLOAT_HARD
constexpr uint32_t kArmFloatSoft = 0x200;  // EF_ARM_ABI_FLOAT_SOFT

// One exported function the daemon looks up. A missing required one is a problem; a missing
// optional one is only recorded.
struct EntryPointName {
    const char* name;
    bool required;
};
constexpr EntryPointName kEntryPoints[] = {
    {"InitializeCdmModule_4", true}, {"DeinitializeCdmModule", true}, {"CreateCdmInstance", true},
    {"GetCdmVersion", true},         {"VerifyCdmHost_0", false},
};

std::string hostDescription() {
    // The host's ELF class and machine as text. ", hard-float" is added only when this tool is
    // built for ARM with the VFP calling convention, the ABI that checkFloatAbi demands of the
    // library.
    std::string text = describeElf(kHostTarget.bits, kHostTarget.machine);
#if defined(__arm__) && defined(__ARM_PCS_VFP)
    text += ", hard-float";
#endif
    return text;
}

// $ORIGIN as ld.so computes it: the directory of the path the library was
// opened by, made absolute, with symbolic links left as they are.
std::string originOf(const std::string& path) {
    // Example: with cwd /opt, "lib/x.so" gives "/opt/lib" and "/x.so" gives "/". If getcwd fails,
    // "x.so" stays relative and, having no slash, yields ".".
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd))) {
            full = std::string(cwd) + "/" + full;
        }
    }
    const size_t slash = full.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : full.substr(0, slash);
}

// The ARM EABI float marking: gcc for armhf sets the hard bit on every
// object; soft-float toolchains set the soft bit; old ones set neither.
// Only hard-float code passes doubles (cdm::Time) the way the daemon does.
void checkFloatAbi(Report* report) {
    // The EABI version is the top byte of the flags, so 0x05000400 gives 5. The hard bit is tested
    // first, so a file marked both ways counts as hard-float.
    report->eabiVersion = static_cast<int>(report->flags >> 24);
    if (report->flags & kArmFloatHard) {
        report->floatAbi = "hard-float";
    } else if (report->flags & kArmFloatSoft) {
        report->floatAbi = "soft-float";
        report->problems.push_back("soft-float ARM ABI, the daemon needs hard-float");
    } else {
        report->floatAbi = "unmarked";
        report->problems.push_back("ARM float ABI not marked (EABI " +
                                   std::to_string(report->eabiVersion) +
                                   "), the daemon needs hard-float");
    }
}

void checkIdentity(const ElfIdentity& identity, Report* report) {
    report->isElf = true;
    report->bits = identity.bits;
    report->machine = identity.machine;
    report->flags = identity.flags;
    report->elf = describeElf(identity.bits, identity.machine);
    // Because of the else-if, a machine mismatch is reported alone, and the class is compared only
    // on the host's machine.
    if (identity.machine != kHostTarget.machine) {
        report->problems.push_back("ELF machine " + machineName(identity.machine) +
                                   ", this host is " + machineName(kHostTarget.machine));
    } else if (identity.bits != kHostTarget.bits) {
        report->problems.push_back("ELF class " + std::to_string(identity.bits) +
                                   "-bit, this host is " + std::to_string(kHostTarget.bits) +
                                   "-bit");
    }
    // The float ABI is examined for every ARM file, even one already reported for its class.
    if (identity.machine == kMachineArm) {
        checkFloatAbi(report);
    }
    if (identity.type != ElfFile::kTypeSharedObject) {
        report->problems.push_back("not a shared library (ELF type " +
                                   std::to_string(identity.type) + ")");
    }
}

// DT_NEEDED resolved as ld.so would for this library, and the version
// definitions of each one found.
void checkNeeded(const ElfFile& elf,
                 const std::string& path,
                 const LibrarySearch& search,
                 Report* report) {
    // $ORIGIN in either path list is expanded to the directory of the path as given, not a
    // resolved one.
    const std::string origin = originOf(path);
    // DT_RPATH is passed on only when non-empty, while DT_RUNPATH is passed whenever the library
    // has one. search.find receives the two lists separately.
    const auto rpath = elf.rpath().empty()
                           ? std::vector<SearchDir>{}
                           : LibrarySearch::splitPath(elf.rpath(), origin, "DT_RPATH");
    const auto runpath = elf.hasRunpath()
                             ? LibrarySearch::splitPath(elf.runpath(), origin, "DT_RUNPATH")
                             : std::vector<SearchDir>{};
    std::map<std::string, std::vector<std::string>> provided;
    for (const std::string& name : elf.needed()) {
        SearchResult found = search.find(name, report->bits, report->machine, rpath, runpath);
        report->needed.push_back({name, found.path, found.source, found.skipped});
        // A needed library that is not found is a problem and contributes no version definitions.
        if (found.path.empty()) {
            report->problems.push_back(name + " not found");
            continue;
        }
        std::string error;
        auto bytes = readFileBytes(found.path, kMaxLibraryBytes, &error);
        // A library that is found but cannot be read or parsed adds no entry to provided, so
        // checkVersions sees only the definitions that could be read.
        auto library = bytes ? ElfFile::parse(*bytes, &error) : std::nullopt;
        if (library) {
            provided[name] = library->versionDefinitions();
        }
    }
    report->versions = checkVersions(elf.versionNeeds(), provided);
    // Each missing version becomes a problem. It names the highest version this system provides,
    // or says the file defines none when highestProvided is empty.
    for (const MissingVersion& missing : report->versions.missing) {
        std::string text = "needs " + missing.version + " from " + missing.file + ", ";
        text += missing.highestProvided.empty() ? "which does not define it here"
                                                : "this system has " + missing.highestProvided;
        report->problems.push_back(text);
    }
}

void checkEntryPoints(const ElfFile& elf, Report* report) {
    for (const EntryPointName& e : kEntryPoints) {
        const bool present = elf.exportsFunction(e.name);
        report->entryPoints.push_back({e.name, e.required, present});
        if (e.required && !present) {
            report->problems.push_back(std::string("no ") + e.name);
        }
    }
}

void probe(const std::string& path, std::chrono::milliseconds timeout, Report* report) {
    report->loadTried = true;
    // dlopen() searches for a name without a '/'; we want exactly this file.
    report->probe = probeCdm(path.find('/') == std::string::npos ? "./" + path : path, timeout);
    // interfaceVersion becomes the first accepted version in the probe's answer order. The tests
    // below treat 0 as none accepted.
    for (const InterfaceAnswer& answer : report->probe.interfaces) {
        if (answer.accepted) {
            report->interfaceVersion = answer.version;
            break;
        }
    }
    const std::string& failure = report->probe.failure;
    if (!failure.empty() && report->interfaceVersion) {
        // The daemon's start-up stops at the first version accepted: a later
        // version's Create failing (as a CDM of the old, incompatible 11 may
        // with a current Host_11) does not stop it.
        report->notes.push_back(failure + " (after interface " +
                                std::to_string(report->interfaceVersion) +
                                " was accepted, where the daemon's start-up stops)");
        return;
    }
    if (!failure.empty()) {
        report->problems.push_back(failure);
        return;
    }
    if (report->interfaceVersion) {
        return;
    }
    std::string offered;
    // The message lists the daemon's order comma-separated; an order of 3 then 2 reads "3, 2".
    for (int v : kDaemonInterfaceOrder) {
        offered += (offered.empty() ? "" : ", ") + std::to_string(v);
    }
    report->problems.push_back("CreateCdmInstance accepts none of " + offered);
}

}  // namespace

std::string Report::verdict() const {
    // Only the first problem, the earliest check that failed, is named. The full list stays in
    // problems.
    if (!problems.empty()) {
        return "will not load: " + problems.front();
    }
    if (!loadTried) {
        return "loadable (not tried: " + loadNotTriedBecause + ")";
    }
    return "will load with interface " + std::to_string(interfaceVersion);
}

Report checkCdm(const CheckOptions& options, const LibrarySearch& search) {
    Report report;
    report.host = hostDescription();
    report.path = options.path;
    if (report.path.empty()) {
        // The daemon's search for the default name, with no rpath or runpath because there is no
        // loading library to take them from.
        SearchResult found =
            search.find(kCdmLibraryName, kHostTarget.bits, kHostTarget.machine, {}, {});
        report.skippedCandidates = found.skipped;
        if (!found.path.empty()) {
            report.path = found.path;
            report.chosenBecause = "the daemon's search for " + std::string(kCdmLibraryName) +
                                   " finds it first, in a directory from " + found.source;
        } else if (!found.skipped.empty()) {
            // The loader would pass over it too, but it is what the user
            // installed: say what is wrong with it.
            report.path = found.skipped.front().path;
            report.chosenBecause = "the only " + std::string(kCdmLibraryName) +
                                   " found, and the daemon's loader would skip it";
        } else {
            report.problems.push_back(std::string(kCdmLibraryName) +
                                      " not found (LD_LIBRARY_PATH, /etc/ld.so.conf, default "
                                      "directories)");
            return report;
        }
    }

    std::string error;
    bool tooLarge = false;
    // When the file exceeds kMaxLibraryBytes, tooLarge is set. The identity is checked before that
    // flag, so the report still states class, machine and float ABI before refusing the file.
    auto bytes = readFileBytes(report.path, kMaxLibraryBytes, &error, &tooLarge);
    if (!bytes) {
        report.readable = false;
        report.problems.push_back("cannot read " + report.path + ": " + error);
        return report;
    }
    auto identity = ElfFile::parseIdentity(bytes->data(), bytes->size(), &error);
    if (!identity) {
        report.problems.push_back(error);
        return report;
    }
    checkIdentity(*identity, &report);
    if (tooLarge) {
        // Shifting by 20 gives whole MiB, rounded down.
        report.problems.push_back("larger than " + std::to_string(kMaxLibraryBytes >> 20) +
                                  " MiB, not a CDM library");
        return report;
    }
    auto elf = ElfFile::parse(*bytes, &error);
    if (!elf) {
        report.problems.push_back("malformed ELF: " + error);
        return report;
    }
    if (!elf->hasSections()) {
        report.problems.push_back("no section headers, so its needs and exports cannot be read");
        return report;
    }
    // Both need the full parse, and both run even after identity problems, so one report lists
    // every static problem at once.
    checkNeeded(*elf, report.path, search, &report);
    checkEntryPoints(*elf, &report);

    // The probe really loads the library, so it runs only when asked and when nothing above
    // already predicts failure. loadNotTriedBecause supplies the reason for verdict's "loadable"
    // line.
    if (!options.load) {
        report.loadNotTriedBecause = "--no-load";
    } else if (!report.problems.empty()) {
        report.loadNotTriedBecause = "the checks above failed";
    } else {
        probe(report.path, options.timeout, &report);
    }
    return report;
}

}  // namespace checkcdm
