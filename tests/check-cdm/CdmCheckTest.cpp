/*
 * Tests checkCdm against the libraries named by the CHECK_CDM_* macros, and against broken or
 * patched copies written into a temporary directory. The fixture's behaviour in the probe is
 * chosen through CHECK_CDM_FIXTURE, and the development CDM's through CLEARKEY_CDM_VERSIONS. Both
 * are set per case with ScopedEnv so that no case leaks into the next one. Each test builds
 * CheckOptions and a LibrarySearch, either this system's or one built by hand. It then compares
 * the Report's verdict, exit code and fields, printing textReport on failure.
 */
#include "tools/check-cdm/CdmCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "tests/check-cdm/TestFiles.h"
#include "tools/check-cdm/ElfFile.h"
#include "tools/check-cdm/HostTarget.h"

namespace checkcdm {
namespace {

// Sets an environment variable (or removes it, for nullptr) for one scope;
// the probe's child inherits it.
class ScopedEnv {
public:
    // name_ keeps only the pointer, so the name must outlive the object; every caller here passes
    // a string literal.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a std::string at once, because a later setenv may
        // invalidate the pointer getenv returned.
        if (const char* old = getenv(name)) {
            old_ = old;
        }
        // A null value unsets the variable, which is how a case tests the fixture's default mode.
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    // The variable gets back its old value, or is removed if it had none before.
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// This system's search, with extra directories in front of LD_LIBRARY_PATH's
// and /etc/ld.so.conf's.
LibrarySearch searchWith(const std::vector<SearchDir>& environment,
                         const std::vector<SearchDir>& configured) {
    // The caller's directories go in front, so the test's entries are searched before
    // LD_LIBRARY_PATH's and /etc/ld.so.conf's.
    std::vector<SearchDir> env = environment, conf = configured, defaults;
    // An unset or empty LD_LIBRARY_PATH adds nothing.
    if (const char* path = getenv("LD_LIBRARY_PATH"); path && *path) {
        for (const SearchDir& d : LibrarySearch::splitPath(path, "", "LD_LIBRARY_PATH")) {
            env.push_back(d);
        }
    }
    for (const std::string& d : readLdSoConf("/etc/ld.so.conf")) {
        conf.push_back({d, "/etc/ld.so.conf"});
    }
    for (const std::string& d : defaultLibraryDirs(kHostTarget.triple, kHostTarget.bits)) {
        defaults.push_back({d, "default directory"});
    }
    return LibrarySearch(env, conf, defaults);
}

// load is true by default, so the library is actually probed. Passing false gives the "not tried:
// --no-load" verdicts.
Report check(const std::string& path, bool load = true) {
    CheckOptions options;
    options.path = path;
    options.load = load;
    return checkCdm(options, LibrarySearch::forThisSystem());
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(CdmCheck, LoadsTheFixtureAsTheDaemonWould) {
    struct Case {
        const char* mode;  // CHECK_CDM_FIXTURE
        int exitCode;
        const char* verdict;
        const char* note;  // "" for none
    };
    // The mode lists which interfaces the fixture accepts, or makes it crash. The verdict follows
    // the daemon's order 10, 9, 8, 11 and picks the first interface accepted.
    const Case cases[] = {
        {nullptr, 0, "will load with interface 10", ""},
        {"11,10", 0, "will load with interface 10", ""},
        // Only a host that also tries 11 can use it; the daemon tries it last.
        {"11", 0, "will load with interface 11", ""},
        {"none", 1, "will not load: CreateCdmInstance accepts none of 10, 9, 8, 11", ""},
        {"crash", 1,
         "will not load: crashed while loading: signal 11 (Segmentation fault) in "
         "CreateCdmInstance(10)",
         ""},
        // The daemon never asks for 11 once 10 is accepted.
        {"10,crash:11", 0, "will load with interface 10",
         "crashed while loading: signal 11 (Segmentation fault) in CreateCdmInstance(11) "
         "(after interface 10 was accepted, where the daemon's start-up stops)"},
    };
    // Each iteration's ScopedEnv is destroyed before the next one starts, so the unset case really
    // runs without the variable.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode ? c.mode : "(unset)");
        ScopedEnv env("CHECK_CDM_FIXTURE", c.mode);
        const Report report = check(CHECK_CDM_FIXTURE);
        EXPECT_EQ(report.verdict(), c.verdict) << textReport(report);
        EXPECT_EQ(report.exitCode(), c.exitCode);
        EXPECT_TRUE(report.loadTried);
        // Only the first note is compared, and a report without notes compares as "".
        EXPECT_EQ(report.notes.empty() ? "" : report.notes.front(), c.note);
    }
}

// Both 10 and 11 are accepted, yet all four interfaces are asked and their answers recorded in the
// probe's order.
TEST(CdmCheck, ReportsVersionAndEveryInterfaceAnswer) {
    ScopedEnv env("CHECK_CDM_FIXTURE", "10,11");
    const Report report = check(CHECK_CDM_FIXTURE);
    EXPECT_TRUE(report.probe.haveVersion);
    EXPECT_EQ(report.probe.cdmVersion, "check-cdm-fixture 1.0");
    ASSERT_EQ(report.probe.interfaces.size(), 4u);
    const int order[] = {10, 9, 8, 11};
    const bool accepted[] = {true, false, false, true};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(report.probe.interfaces[i].version, order[i]);
        EXPECT_EQ(report.probe.interfaces[i].accepted, accepted[i]);
    }
    const std::string text = textReport(report);
    // The version line, one line per interface and the verdict must appear consecutively in this
    // exact order.
    EXPECT_NE(text.find("\ncdm version: check-cdm-fixture 1.0\ninterface 10: accepted\n"
                        "interface 9: refused\ninterface 8: refused\ninterface 11: accepted\n"
                        "verdict: will load with interface 10\n"),
              std::string::npos)
        << text;
}

// With a 1000 ms timeout, the verdict reports the hang as "1 s" and names the call that never
// returned.
TEST(CdmCheck, AHangIsCutShort) {
    ScopedEnv env("CHECK_CDM_FIXTURE", "hang");
    CheckOptions options;
    options.path = CHECK_CDM_FIXTURE;
    options.timeout = std::chrono::milliseconds(1000);
    const Report report = checkCdm(options, LibrarySearch::forThisSystem());
    EXPECT_EQ(report.verdict(),
              "will not load: hung while loading: no answer within 1 s, in CreateCdmInstance(10)");
    EXPECT_EQ(report.exitCode(), 1);
}

// The missing export is found from the ELF's symbols, so loadTried stays false.
TEST(CdmCheck, MissingEntryPointIsFoundWithoutLoading) {
    const Report report = check(CHECK_CDM_FIXTURE_NOCREATE);
    EXPECT_EQ(report.verdict(), "will not load: no CreateCdmInstance");
    EXPECT_FALSE(report.loadTried);
    EXPECT_EQ(report.exitCode(), 1);
}

TEST(CdmCheck, BadFilesGetAVerdictNotACrash) {
    TemporaryDirectory tmp;
    const std::vector<uint8_t> fixture = fileBytes(CHECK_CDM_FIXTURE);
    writeFile(tmp.file("empty.so"), {});
    writeFile(tmp.file("text.so"), {'h', 'e', 'l', 'l', 'o', '\n'});
    // Thirty bytes hold e_ident but fall short of even a 32-bit header's 52 bytes, so this copy is
    // a truncated header. The half-length copy keeps the header but cuts off the section table.
    writeFile(tmp.file("cut30.so"), std::vector<uint8_t>(fixture.begin(), fixture.begin() + 30));
    writeFile(tmp.file("cut-half.so"),
              std::vector<uint8_t>(fixture.begin(), fixture.begin() + fixture.size() / 2));
    mkdir(tmp.file("dir.so").c_str(), 0755);
    struct Case {
        const char* file;
        int exitCode;
        std::string verdict;
    };
    // Files that can be read but are wrong exit with 1, and files that cannot be read exit with 2.
    const Case cases[] = {
        {"empty.so", 1, "will not load: not an ELF file (empty)"},
        {"text.so", 1, "will not load: not an ELF file"},
        {"cut30.so", 1, "will not load: truncated ELF header"},
        {"cut-half.so", 1,
         "will not load: malformed ELF: section headers beyond the end of the file (truncated?)"},
        {"missing.so", 2,
         "will not load: cannot read " + tmp.file("missing.so") + ": No such file or directory"},
        {"dir.so", 2, "will not load: cannot read " + tmp.file("dir.so") + ": is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Report report = check(tmp.file(c.file));
        EXPECT_EQ(report.verdict(), c.verdict);
        EXPECT_EQ(report.exitCode(), c.exitCode);
        EXPECT_FALSE(report.loadTried);
        const std::string text = textReport(report);
        // The text report ends with its verdict line.
        EXPECT_EQ(text.substr(text.rfind("verdict:")), "verdict: " + c.verdict + "\n");
    }
}

TEST(CdmCheck, NeededLibrariesAndTheirVersions) {
    // The default search lacks the dependency's directory, so the needed library is reported as
    // not found.
    const Report missing = check(CHECK_CDM_FIXTURE_NEEDS);
    EXPECT_EQ(missing.verdict(), "will not load: libcheck_cdm_fixture_dependency.so not found");

    // The same search plus the dependency's directory, as LD_LIBRARY_PATH
    // would add it.
    CheckOptions options;
    options.path = CHECK_CDM_FIXTURE_NEEDS;
    options.load = false;
    // load is false here, so the verdict depends only on the search and the version check.
    const Report found =
        checkCdm(options, searchWith({{CHECK_CDM_FIXTURE_DEPENDENCY_DIR, "LD_LIBRARY_PATH"}}, {}));
    EXPECT_EQ(found.verdict(), "loadable (not tried: --no-load)") << textReport(found);
    EXPECT_EQ(found.exitCode(), 0);
    bool listed = false;
    // The dependency must be listed with both the path it resolved to and the search source that
    // found it.
    for (const NeededLibrary& n : found.needed) {
        listed = listed || (n.name == "libcheck_cdm_fixture_dependency.so" &&
                            n.path == std::string(CHECK_CDM_FIXTURE_DEPENDENCY_DIR) +
                                          "/libcheck_cdm_fixture_dependency.so" &&
                            n.source == "LD_LIBRARY_PATH");
    }
    EXPECT_TRUE(listed) << textReport(found);
    EXPECT_TRUE(found.versions.missing.empty()) << textReport(found);

    // An older build of it, as an older C library: the version it lacks is
    // named, with the newest it has.
    const Report old = checkCdm(
        options, searchWith({{CHECK_CDM_FIXTURE_OLD_DEPENDENCY_DIR, "LD_LIBRARY_PATH"}}, {}));
    EXPECT_EQ(old.verdict(),
              "will not load: needs FIXTURE_2.0 from libcheck_cdm_fixture_dependency.so, this "
              "system has FIXTURE_1.0")
        << textReport(old);
    EXPECT_EQ(old.exitCode(), 1);

    // DT_RUNPATH with $ORIGIN: the directory of the path it is opened by.
    options.path = CHECK_CDM_FIXTURE_ORIGIN;
    const Report origin = checkCdm(options, LibrarySearch::forThisSystem());
    EXPECT_EQ(origin.verdict(), "loadable (not tried: --no-load)") << textReport(origin);
    auto dependency = std::find_if(
        origin.needed.begin(), origin.needed.end(),
        [](const NeededLibrary& n) { return n.name == "libcheck_cdm_fixture_dependency.so"; });
    ASSERT_NE(dependency, origin.needed.end());
    EXPECT_EQ(dependency->source, "DT_RUNPATH");
    EXPECT_EQ(dependency->path, std::string(CHECK_CDM_FIXTURE_DEPENDENCY_DIR) +
                                    "/libcheck_cdm_fixture_dependency.so");
    // What this system's C library provides covers what the fixture needs.
    ASSERT_FALSE(found.versions.families.empty());
    EXPECT_EQ(found.versions.families[0].family, "GLIBC");
    EXPECT_FALSE(found.versions.families[0].provided.empty());
}

TEST(CdmCheck, WithoutPathChecksWhatTheDaemonWouldLoad) {
    TemporaryDirectory tmp;
    mkdir(tmp.file("wrong").c_str(), 0755);
    mkdir(tmp.file("good").c_str(), 0755);
    std::vector<uint8_t> fixture = fileBytes(CHECK_CDM_FIXTURE);
    writeFile(tmp.file("good/libwidevinecdm.so"), fixture);
    // Byte 4 is EI_CLASS, where 1 means 32-bit and 2 means 64-bit. The copy therefore claims the
    // class the host does not use.
    fixture[4] = kHostTarget.bits == 64 ? 1 : 2;  // the other ELF class
    writeFile(tmp.file("wrong/libwidevinecdm.so"), fixture);
    CheckOptions options;
    options.load = false;

    // The wrong directory comes first, from LD_LIBRARY_PATH. The chosen file must still be the
    // good one, with the wrong one listed as skipped.
    const Report report = checkCdm(options, searchWith({{tmp.file("wrong"), "LD_LIBRARY_PATH"}},
                                                       {{tmp.file("good"), "/etc/ld.so.conf"}}));
    EXPECT_EQ(report.path, tmp.file("good/libwidevinecdm.so"));
    EXPECT_EQ(report.chosenBecause,
              "the daemon's search for libwidevinecdm.so finds it first, in a directory from "
              "/etc/ld.so.conf");
    ASSERT_EQ(report.skippedCandidates.size(), 1u);
    EXPECT_EQ(report.skippedCandidates[0].path, tmp.file("wrong/libwidevinecdm.so"));
    EXPECT_EQ(report.verdict(), "loadable (not tried: --no-load)");

    // Only the wrong one: it is checked, so the user learns what is wrong.
    const Report wrong =
        checkCdm(options, LibrarySearch({{tmp.file("wrong"), "LD_LIBRARY_PATH"}}, {}, {}));
    EXPECT_EQ(wrong.path, tmp.file("wrong/libwidevinecdm.so"));
    EXPECT_EQ(wrong.exitCode(), 1);

    // An empty search produces a verdict that names every kind of place it looked.
    const Report none = checkCdm(options, LibrarySearch({}, {}, {}));
    EXPECT_EQ(none.verdict(),
              "will not load: libwidevinecdm.so not found (LD_LIBRARY_PATH, /etc/ld.so.conf, "
              "default directories)");
    EXPECT_EQ(none.exitCode(), 1);
}

// gcc for armhf marks every object hard-float; a soft-float build, or an
// unmarked one from an old toolchain, passes doubles in the wrong registers.
TEST(CdmCheck, ArmFloatAbiFromTheHeaderFlags) {
    const std::string armhf = CHECK_CDM_ARMHF_FIXTURE;
    if (armhf.empty()) {
        GTEST_SKIP() << "no armhf compiler";
    }
    TemporaryDirectory tmp;
    struct Case {
        uint32_t flags;
        const char* floatAbi;
        const char* problem;  // "" for none
    };
    // The top byte 0x05 is EABI 5. Bit 0x400 marks hard-float, bit 0x200 marks soft-float, and
    // neither bit leaves the file unmarked.
    const Case cases[] = {
        {0x05000400, "hard-float", ""},
        {0x05000200, "soft-float", "soft-float ARM ABI, the daemon needs hard-float"},
        {0x05000000, "unmarked", "ARM float ABI not marked (EABI 5), the daemon needs hard-float"},
    };
    const std::vector<uint8_t> original = fileBytes(armhf);
    // The e_flags bytes at 0x24 to 0x27 must exist before they are patched.
    ASSERT_GT(original.size(), 0x28u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.floatAbi);
        std::vector<uint8_t> bytes = original;
        for (int i = 0; i < 4; ++i) {
            // e_flags is written little-endian at offset 0x24 of the 32-bit header.
            bytes[0x24 + i] = static_cast<uint8_t>(c.flags >> (8 * i));  // e_flags
        }
        writeFile(tmp.file("patched.so"), bytes);
        const Report report = check(tmp.file("patched.so"), false);
        EXPECT_EQ(report.floatAbi, c.floatAbi);
        EXPECT_EQ(report.eabiVersion, 5);
        if (*c.problem) {
            EXPECT_TRUE(contains(report.problems, c.problem)) << textReport(report);
            // Only an ARM host checks the verdict, since on any other host the machine mismatch is
            // reported first.
            if (kHostTarget.machine == kMachineArm) {
                EXPECT_EQ(report.verdict(), std::string("will not load: ") + c.problem);
            }
        } else {
            // A hard-float file must raise no problem that mentions float at all.
            for (const std::string& p : report.problems) {
                EXPECT_EQ(p.find("float"), std::string::npos) << p;
            }
        }
    }
}

TEST(CdmCheck, OtherMachineIsRefusedFirst) {
    const std::string armhf = CHECK_CDM_ARMHF_FIXTURE;
    if (armhf.empty() || kHostTarget.machine == kMachineArm) {
        GTEST_SKIP() << "needs an armhf fixture on a host of another machine";
    }
    // Loading is on, but the machine mismatch refuses the file before any load, and the float ABI
    // is still read from its header.
    const Report report = check(armhf);
    EXPECT_EQ(report.verdict(),
              "will not load: ELF machine ARM, this host is " + machineName(kHostTarget.machine));
    EXPECT_EQ(report.elf, "ELF 32-bit ARM");
    EXPECT_EQ(report.floatAbi, "hard-float");
    EXPECT_FALSE(report.loadTried);
}

TEST(CdmCheck, DevelopmentCdmInterfaces) {
#ifndef CHECK_CDM_DEVCDM
    GTEST_SKIP() << "the development CDM is not built here";
#else
    struct Case {
        const char* versions;  // CLEARKEY_CDM_VERSIONS
        const char* verdict;
    };
    // "7" is none of the four interfaces the probe asks for, so nothing is accepted.
    const Case cases[] = {
        {nullptr, "will load with interface 10"},
        {"9,8", "will load with interface 9"},
        {"11", "will load with interface 11"},
        {"7", "will not load: CreateCdmInstance accepts none of 10, 9, 8, 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.versions ? c.versions : "(unset)");
        ScopedEnv env("CLEARKEY_CDM_VERSIONS", c.versions);
        const Report report = check(CHECK_CDM_DEVCDM);
        EXPECT_EQ(report.verdict(), c.verdict) << textReport(report);
        EXPECT_EQ(report.probe.cdmVersion, "clearkey-dev-1.0");
    }
#endif
}

TEST(CdmCheck, JsonEscapesAndCarriesTheVerdict) {
    Report report;
    // The path holds a quote, a backslash, a newline and control byte 0x01, eight bytes in all.
    report.path = std::string("a\"b\\c\nd\x01", 8);
    report.host = "ELF 64-bit x86-64";
    report.problems.push_back("not an ELF file");
    const std::string json = jsonReport(report);
    EXPECT_NE(json.find("\"file\":\"a\\\"b\\\\c\\nd\\u0001\""), std::string::npos) << json;
    // A report with an empty elf field writes null. The only problem becomes the verdict, with
    // loads false.
    EXPECT_NE(json.find("\"elf\":null"), std::string::npos) << json;
    EXPECT_NE(json.find("\"loads\":false,\"verdict\":\"will not load: not an ELF file\"}"),
              std::string::npos)
        << json;
}

}  // namespace
}  // namespace checkcdm
