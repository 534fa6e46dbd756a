/*
 * Tests the checker's library lookup: parsing ld.so.conf with its include lines, splitting search
 * paths with $ORIGIN expansion, and picking a file from candidate directories in the dynamic
 * loader's order. The ordered tests share a fixture that builds a temporary tree in which each
 * directory holds a file named libdep.so. That file is a copy of the fixture CDM, a copy with its
 * ELF machine changed, or a text linker script, so find() has to skip some candidates and record
 * why.
 */
#include "tools/check-cdm/LibrarySearch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/check-cdm/TestFiles.h"
#include "tools/check-cdm/ElfFile.h"
#include "tools/check-cdm/HostTarget.h"

namespace checkcdm {
namespace {

// Reduces search directories to their paths so a whole result can be compared in one EXPECT_EQ,
// leaving out each entry's source.
std::vector<std::string> paths(const std::vector<SearchDir>& dirs) {
    std::vector<std::string> out;
    for (const SearchDir& d : dirs) {
        out.push_back(d.path);
    }
    return out;
}

TEST(LibrarySearch, ReadsLdSoConfWithIncludes) {
    TemporaryDirectory tmp;
    mkdir(tmp.file("conf.d").c_str(), 0755);
    writeFile(tmp.file("ld.so.conf"), {});
    // One line of each form: whole-line and trailing comments, a glob include, colon-separated
    // directories, a "=libc6" suffix to strip, a relative path to drop, and an include of a file
    // that includes itself.
    std::ofstream(tmp.file("ld.so.conf")) << "# comment\n"
                                          << "include conf.d/*.conf\n"
                                          << "/opt/first   # trailing comment\n"
                                          << "/opt/a:/opt/b\n"
                                          << "/opt/typed=libc6\n"
                                          << "relative/ignored\n"
                                          << "include " << tmp.file("loop.conf") << "\n";
    // Written out of name order on purpose: the expected list has from-a before from-b.
    // skipped.txt does not match *.conf and must not be read.
    std::ofstream(tmp.file("conf.d/2-b.conf")) << "/opt/from-b\n";
    // The leading tab and the trailing space are expected to be trimmed.
    std::ofstream(tmp.file("conf.d/1-a.conf")) << "\t/opt/from-a \n";
    std::ofstream(tmp.file("conf.d/skipped.txt")) << "/opt/not-included\n";
    // A file that includes itself ends after the depth limit.
    std::ofstream(tmp.file("loop.conf")) << "include " << tmp.file("loop.conf") << "\n";

    // Included entries take the place of their include line, ahead of /opt/first, and the
    // self-including file adds no entries.
    EXPECT_EQ(readLdSoConf(tmp.file("ld.so.conf")),
              (std::vector<std::string>{"/opt/from-a", "/opt/from-b", "/opt/first", "/opt/a",
                                        "/opt/b", "/opt/typed"}));
    // A missing file gives an empty list, not a failure.
    EXPECT_TRUE(readLdSoConf(tmp.file("missing.conf")).empty());
}

TEST(LibrarySearch, SplitsPathsAndExpandsOrigin) {
    // Expected: $ORIGIN and ${ORIGIN} both become /opt/cdm, the empty field between "::" stays as
    // an empty string, and every occurrence within one field is replaced, giving
    // /opt/cdm//opt/cdm.
    EXPECT_EQ(
        paths(LibrarySearch::splitPath("$ORIGIN/lib:/x:${ORIGIN}::$ORIGIN/$ORIGIN", "/opt/cdm",
                                       "DT_RUNPATH")),
        (std::vector<std::string>{"/opt/cdm/lib", "/x", "/opt/cdm", "", "/opt/cdm//opt/cdm"}));
}

// A directory holding the fixture under the name libdep.so, and one holding
// a same-named file the loader must pass over.
class LibrarySearchOrder : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"good", "wrong", "rpath", "runpath", "text"}) {
            mkdir(tmp_.file(d).c_str(), 0755);
        }
        std::vector<uint8_t> fixture = fileBytes(CHECK_CDM_FIXTURE);
        // The machine bytes rewritten below lie inside the ELF header, so the copy must be longer
        // than that header.
        ASSERT_GT(fixture.size(), 64u);
        writeFile(tmp_.file("good/libdep.so"), fixture);
        writeFile(tmp_.file("rpath/libdep.so"), fixture);
        writeFile(tmp_.file("runpath/libdep.so"), fixture);
        // Bytes 18 and 19 are the ELF e_machine field, written low byte first. Setting it to a
        // machine other than the host's gives a file that find() must reject with an ELF reason.
        fixture[18] =
            static_cast<uint8_t>(kHostTarget.machine == kMachineArm ? kMachineX86_64 : kMachineArm);
        fixture[19] = 0;
        writeFile(tmp_.file("wrong/libdep.so"), fixture);
        // A linker script under a library name is not ELF, so it is skipped with "not an ELF
        // file".
        std::ofstream(tmp_.file("text/libdep.so")) << "GROUP ( /lib/libdep.so.1 )\n";
    }

    // Pairs a temporary subdirectory with the source label that find() reports back for matches
    // found there.
    SearchDir dir(const char* name, const char* source) { return {tmp_.file(name), source}; }

    // Searches with the host's word size and machine, so only unmodified copies of the fixture can
    // match.
    SearchResult find(const LibrarySearch& search,
                      const std::vector<SearchDir>& rpath,
                      const std::vector<SearchDir>& runpath,
                      const std::string& name = "libdep.so") {
        return search.find(name, kHostTarget.bits, kHostTarget.machine, rpath, runpath);
    }

    TemporaryDirectory tmp_;
};

TEST_F(LibrarySearchOrder, SkipsFilesOfAnotherMachine) {
    const LibrarySearch search({dir("wrong", "LD_LIBRARY_PATH"), dir("text", "LD_LIBRARY_PATH")},
                               {dir("good", "/etc/ld.so.conf")}, {});
    // Both LD_LIBRARY_PATH directories are tried first and rejected, so the match comes from the
    // ld.so.conf directory.
    const SearchResult found = find(search, {}, {});
    EXPECT_EQ(found.path, tmp_.file("good/libdep.so"));
    EXPECT_EQ(found.source, "/etc/ld.so.conf");
    // Rejected candidates are kept in search order, each with its own reason.
    ASSERT_EQ(found.skipped.size(), 2u);
    EXPECT_EQ(found.skipped[0].path, tmp_.file("wrong/libdep.so"));
    // rfind at position 0 checks that the reason starts with "ELF ".
    EXPECT_EQ(found.skipped[0].reason.rfind("ELF ", 0), 0u) << found.skipped[0].reason;
    EXPECT_EQ(found.skipped[1].reason, "not an ELF file");
}

TEST_F(LibrarySearchOrder, FollowsTheLoadersOrder) {
    const LibrarySearch search({dir("good", "LD_LIBRARY_PATH")}, {}, {});
    // DT_RPATH comes before LD_LIBRARY_PATH...
    EXPECT_EQ(find(search, {dir("rpath", "DT_RPATH")}, {}).source, "DT_RPATH");
    // ...but is ignored when there is a DT_RUNPATH, which comes after it.
    EXPECT_EQ(find(search, {dir("rpath", "DT_RPATH")}, {dir("runpath", "DT_RUNPATH")}).source,
              "LD_LIBRARY_PATH");
    // With no other sources, DT_RUNPATH still yields the match even when DT_RPATH is also given.
    const LibrarySearch empty({}, {}, {});
    EXPECT_EQ(find(empty, {dir("rpath", "DT_RPATH")}, {dir("runpath", "DT_RUNPATH")}).source,
              "DT_RUNPATH");
    // A name found nowhere gives an empty path.
    EXPECT_EQ(find(empty, {}, {}).path, "");
    // A name with a slash is a path, not searched.
    EXPECT_EQ(find(empty, {}, {}, tmp_.file("good/libdep.so")).path, tmp_.file("good/libdep.so"));
}

}  // namespace
}  // namespace checkcdm
