#include "tools/check-cdm/ElfFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/check-cdm/TestFiles.h"
#include "tools/check-cdm/HostTarget.h"

namespace checkcdm {
namespace {

std::vector<uint8_t> bytesOf(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A little-endian ELF header of that class, all zero past e_ident.
std::vector<uint8_t> header(uint8_t elfClass, uint8_t encoding = 1) {
    std::vector<uint8_t> bytes(elfClass == 2 ? 64 : 52, 0);
    bytes[0] = 0x7f;
    bytes[1] = 'E';
    bytes[2] = 'L';
    bytes[3] = 'F';
    bytes[4] = elfClass;
    bytes[5] = encoding;
    bytes[6] = 1;
    return bytes;
}

TEST(ElfFile, RefusesWhatIsNotALittleEndianElfHeader) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* error;
    };
    std::vector<uint8_t> truncated64 = header(2);
    truncated64.resize(63);
    std::vector<uint8_t> short32 = header(1);
    short32.resize(40);
    const Case cases[] = {
        {"empty", {}, "not an ELF file (empty)"},
        {"text", bytesOf("#!/bin/sh\necho\n"), "not an ELF file"},
        {"magic only",
         bytesOf("\x7f"
                 "ELF"),
         "unknown ELF class"},
        {"class 3", header(3), "unknown ELF class"},
        {"64-bit header cut at 63 bytes", truncated64, "truncated ELF header"},
        {"32-bit class with 40 bytes", short32, "truncated ELF header"},
        {"big-endian", header(2, 2), "big-endian ELF; every target of the daemon is little-endian"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(ElfFile::parse(c.bytes, &error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(ElfFile, HeaderWithoutSectionsParsesWithNothingInIt) {
    std::vector<uint8_t> bytes = header(1);
    bytes[16] = 3;    // ET_DYN
    bytes[18] = 40;   // EM_ARM
    bytes[0x27] = 5;  // EABI 5 in e_flags' top byte
    bytes[0x25] = 4;  // 0x400, hard-float
    std::string error;
    auto elf = ElfFile::parse(bytes, &error);
    ASSERT_TRUE(elf) << error;
    EXPECT_EQ(elf->identity().bits, 32);
    EXPECT_EQ(elf->identity().machine, kMachineArm);
    EXPECT_EQ(elf->identity().flags, 0x05000400u);
    EXPECT_FALSE(elf->hasSections());
    EXPECT_TRUE(elf->needed().empty());
}

TEST(ElfFile, SectionTableMustFitTheFile) {
    struct Case {
        const char* name;
        uint64_t offset;
        uint16_t entrySize;
        uint16_t count;
        const char* error;
    };
    const Case cases[] = {
        {"past the end", 4096, 64, 1, "section headers beyond the end of the file (truncated?)"},
        {"count overflows the file", 64, 64, 1000,
         "section headers beyond the end of the file (truncated?)"},
        {"offset near 2^64", ~uint64_t{0} - 8, 64, 2,
         "section headers beyond the end of the file (truncated?)"},
        {"entries too small", 64, 8, 1, "section header size too small"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = header(2);
        bytes.resize(256);
        for (int i = 0; i < 8; ++i) {
            bytes[0x28 + i] = static_cast<uint8_t>(c.offset >> (8 * i));
        }
        bytes[0x3a] = static_cast<uint8_t>(c.entrySize);
        bytes[0x3c] = static_cast<uint8_t>(c.count);
        bytes[0x3d] = static_cast<uint8_t>(c.count >> 8);
        std::string error;
        EXPECT_FALSE(ElfFile::parse(bytes, &error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(ElfFile, ReadsTheFixtureCdm) {
    const std::vector<uint8_t> bytes = fileBytes(CHECK_CDM_FIXTURE);
    std::string error;
    auto elf = ElfFile::parse(bytes, &error);
    ASSERT_TRUE(elf) << error;
    EXPECT_EQ(elf->identity().bits, kHostTarget.bits);
    EXPECT_EQ(elf->identity().machine, kHostTarget.machine);
    EXPECT_EQ(elf->identity().type, ElfFile::kTypeSharedObject);
    for (const char* name :
         {"InitializeCdmModule_4", "DeinitializeCdmModule", "CreateCdmInstance", "GetCdmVersion"}) {
        EXPECT_TRUE(elf->exportsFunction(name)) << name;
    }
    // Imported, not exported; and hidden symbols are not in .dynsym at all.
    EXPECT_FALSE(elf->exportsFunction("getenv"));
    EXPECT_FALSE(elf->exportsFunction("VerifyCdmHost_0"));
    const auto& needed = elf->needed();
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
    bool needsGlibc = false;
    for (const VersionNeed& need : elf->versionNeeds()) {
        for (const std::string& v : need.versions) {
            needsGlibc = needsGlibc || (need.file == "libc.so.6" && v.rfind("GLIBC_2.", 0) == 0);
        }
    }
    EXPECT_TRUE(needsGlibc);
}

// Prefixes of a real library, and bytes overwritten all over it: the
// parser answers or refuses, and never reads outside the buffer (the
// sanitizer build turns any stray read into a failure).
TEST(ElfFile, SurvivesTruncation) {
    const std::vector<uint8_t> whole = fileBytes(CHECK_CDM_FIXTURE);
    ASSERT_GT(whole.size(), 1000u);
    // Cuts all through the header and the section table (where the offsets
    // live, at the end of the file; a step of 3 lands inside every field
    // too), and a sample of the rest. Each prefix is a buffer of its own, so
    // the sanitizer build sees any read past its end.
    uint64_t sectionTable = 0;
    for (int i = 0; i < (kHostTarget.bits == 64 ? 8 : 4); ++i) {
        sectionTable |= uint64_t{whole[(kHostTarget.bits == 64 ? 0x28 : 0x20) + i]} << (8 * i);
    }
    ASSERT_LT(sectionTable, whole.size());
    size_t refused = 0, tried = 0;
    for (size_t length = 0; length < whole.size(); length += length < 64                  ? 1
                                                             : length + 3 >= sectionTable ? 3
                                                                                          : 251) {
        std::vector<uint8_t> prefix(whole.begin(), whole.begin() + length);
        std::string error;
        ++tried;
        if (!ElfFile::parse(prefix, &error)) {
            ++refused;
        }
    }
    // A shared object's section headers come last: no prefix has them all.
    EXPECT_EQ(refused, tried);
}

TEST(ElfFile, SurvivesCorruption) {
    const std::vector<uint8_t> whole = fileBytes(CHECK_CDM_FIXTURE);
    ASSERT_GT(whole.size(), 1000u);
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    size_t refused = 0;
    for (int round = 0; round < 1000; ++round) {
        std::vector<uint8_t> bytes = whole;
        // The header, the section table at the end, and anywhere: the
        // offsets and sizes live in the first two.
        const size_t tail = std::min<size_t>(bytes.size(), 4096);
        for (int i = 0; i < 12; ++i) {
            const size_t r = next() >> 8;
            const size_t at = i < 4   ? r % 64
                              : i < 8 ? bytes.size() - 1 - r % tail
                                      : r % bytes.size();
            bytes[at] = static_cast<uint8_t>(next() >> 16);
        }
        std::string error;
        if (!ElfFile::parse(bytes, &error)) {
            ++refused;
        }
    }
    // Not a test of nothing: the corruption does reach the offsets.
    EXPECT_GT(refused, 100u);
}

}  // namespace
}  // namespace checkcdm
