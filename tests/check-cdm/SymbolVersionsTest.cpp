/*
 * Tests parsing symbol version names such as GLIBC_2.34 into a family and numeric parts, choosing
 * the highest version of one family, and checking the versions a binary needs against what each
 * resolved library provides. checkVersions reports each needed version that its own library lacks,
 * together with that library's highest version in the same family. It also gives a per-family
 * summary of the highest needed and highest provided versions.
 */
#include "tools/check-cdm/SymbolVersions.h"

#include <gtest/gtest.h>

namespace checkcdm {
namespace {

TEST(SymbolVersions, ParsesFamilyAndNumbers) {
    struct Case {
        const char* name;
        bool parses;
        const char* family;
        std::vector<unsigned long> numbers;
    };
    // Names with no numeric tail, an empty part, no family, or a part too large for unsigned long
    // must all fail to parse.
    const Case cases[] = {
        {"GLIBC_2.34", true, "GLIBC", {2, 34}},
        {"GLIBCXX_3.4.29", true, "GLIBCXX", {3, 4, 29}},
        {"CXXABI_1.3", true, "CXXABI", {1, 3}},
        {"GLIBC_PRIVATE", false, "", {}},
        {"GLIBC_2.", false, "", {}},
        {"GLIBC_2..3", false, "", {}},
        {"_2.3", false, "", {}},
        {"GLIBC_", false, "", {}},
        {"GLIBC_99999999999999999999", false, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseVersionName(c.name);
        // ASSERT ends this case before a result that ought to be empty is dereferenced.
        ASSERT_EQ(parsed.has_value(), c.parses);
        if (parsed) {
            EXPECT_EQ(parsed->family, c.family);
            EXPECT_EQ(parsed->numbers, c.numbers);
        }
    }
}

// 2.10 is newer than 2.9: compared as numbers, not text.
TEST(SymbolVersions, HighestComparesNumerically) {
    // GLIBC_PRIVATE has no numbers and is passed over. 2.10 beats both 2.9 and 2.2.5 because the
    // parts are compared as numbers, part by part.
    EXPECT_EQ(highestVersion("GLIBC", {"GLIBC_2.9", "GLIBC_2.10", "GLIBC_2.2.5", "GLIBC_PRIVATE"}),
              "GLIBC_2.10");
    // The CXXABI entry belongs to another family and is ignored. 3.4.30 beats 3.4 and 3.4.9.
    EXPECT_EQ(highestVersion("GLIBCXX",
                             {"GLIBCXX_3.4", "GLIBCXX_3.4.30", "GLIBCXX_3.4.9", "CXXABI_1.3.13"}),
              "GLIBCXX_3.4.30");
    // When no entry is in the family, the result is an empty string.
    EXPECT_EQ(highestVersion("GLIBC", {"GLIBCXX_3.4"}), "");
}

TEST(SymbolVersions, NamesWhatTheResolvedLibrariesLack) {
    // The only shortfall is in libc, which needs GLIBC_2.38 but offers at most GLIBC_2.36. libgone
    // has no entry in provided, so its need does not appear in missing.
    const std::vector<VersionNeed> needs = {
        {"libc.so.6", {"GLIBC_2.4", "GLIBC_2.38", "GLIBC_2.34"}},
        {"libstdc++.so.6", {"GLIBCXX_3.4.29", "CXXABI_1.3.13"}},
        {"libm.so.6", {"GLIBC_2.29"}},
        {"libgone.so.1", {"GONE_1.0"}},
    };
    const std::map<std::string, std::vector<std::string>> provided = {
        {"libc.so.6", {"GLIBC_2.4", "GLIBC_2.34", "GLIBC_2.36", "GLIBC_PRIVATE"}},
        {"libstdc++.so.6", {"GLIBCXX_3.4.29", "GLIBCXX_3.4.30", "CXXABI_1.3.13"}},
        {"libm.so.6", {"GLIBC_2.29"}},
        // libgone.so.1 did not resolve: reported elsewhere, not here.
    };
    const VersionCheck check = checkVersions(needs, provided);
    ASSERT_EQ(check.missing.size(), 1u);
    EXPECT_EQ(check.missing[0].version, "GLIBC_2.38");
    EXPECT_EQ(check.missing[0].file, "libc.so.6");
    EXPECT_EQ(check.missing[0].highestProvided, "GLIBC_2.36");

    // The expected order is GLIBC, GLIBCXX, CXXABI. The unresolved library's GONE family gets no
    // summary.
    ASSERT_EQ(check.families.size(), 3u);
    EXPECT_EQ(check.families[0].family, "GLIBC");
    EXPECT_EQ(check.families[0].needed, "GLIBC_2.38");
    // The provided GLIBC is the highest across all libraries: 2.36 from libc, not 2.29 from libm.
    EXPECT_EQ(check.families[0].provided, "GLIBC_2.36");
    EXPECT_EQ(check.families[1].needed, "GLIBCXX_3.4.29");
    EXPECT_EQ(check.families[1].provided, "GLIBCXX_3.4.30");
    EXPECT_EQ(check.families[2].needed, "CXXABI_1.3.13");
}

TEST(SymbolVersions, HighestMissingComesFirst) {
    const VersionCheck check =
        checkVersions({{"libstdc++.so.6", {"GLIBCXX_3.4.31"}},
                       {"libc.so.6", {"GLIBC_2.37", "GLIBC_2.39", "GLIBC_2.38"}}},
                      {{"libc.so.6", {"GLIBC_2.36"}}, {"libstdc++.so.6", {"GLIBCXX_3.4.30"}}});
    // Within a family the missing versions run highest first: 2.39, 2.38, 2.37, even though libc
    // lists them as 2.37, 2.39, 2.38. The GLIBCXX entry is expected last, although its library
    // comes first in the needs.
    ASSERT_EQ(check.missing.size(), 4u);
    EXPECT_EQ(check.missing[0].version, "GLIBC_2.39");
    EXPECT_EQ(check.missing[1].version, "GLIBC_2.38");
    EXPECT_EQ(check.missing[2].version, "GLIBC_2.37");
    EXPECT_EQ(check.missing[3].version, "GLIBCXX_3.4.31");
}

}  // namespace
}  // namespace checkcdm
