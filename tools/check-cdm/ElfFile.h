#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace checkcdm {

// The part of the ELF header a loader looks at before anything else.
struct ElfIdentity {
    int bits = 0;  // 32 or 64
    uint16_t type = 0;
    uint16_t machine = 0;
    uint32_t flags = 0;
};

struct DynamicSymbol {
    std::string name;
    uint8_t type = 0;     // STT_*
    uint8_t binding = 0;  // STB_*
    bool defined = false;
};

// One entry of .gnu.version_r: the versions needed from one library.
struct VersionNeed {
    std::string file;
    std::vector<std::string> versions;
};

// What the dynamic loader reads from a shared object, taken from its bytes
// alone: nothing is mapped or run. Little-endian only (every target the
// daemon runs on). Every offset and size in the file is checked against the
// file, in 64-bit arithmetic, before it is used: the input may be anything.
class ElfFile {
public:
    static constexpr uint16_t kTypeSharedObject = 3;  // ET_DYN
    static constexpr uint8_t kSymbolFunction = 2;     // STT_FUNC
    static constexpr uint8_t kBindGlobal = 1;         // STB_GLOBAL
    static constexpr uint8_t kBindWeak = 2;           // STB_WEAK

    // The header alone, from at least the first 64 bytes; nullopt with
    // *error set when they are not a little-endian ELF header.
    static std::optional<ElfIdentity> parseIdentity(const uint8_t* data,
                                                    uint64_t size,
                                                    std::string* error);

    // The whole file; nullopt with *error set when it is malformed.
    static std::optional<ElfFile> parse(const std::vector<uint8_t>& bytes, std::string* error);

    const ElfIdentity& identity() const { return identity_; }
    // False for a file stripped of its section headers: its dynamic
    // section, symbols and versions are then not read.
    bool hasSections() const { return hasSections_; }
    const std::vector<std::string>& needed() const { return needed_; }
    const std::string& soname() const { return soname_; }
    const std::string& rpath() const { return rpath_; }
    const std::string& runpath() const { return runpath_; }
    bool hasRunpath() const { return hasRunpath_; }
    const std::vector<DynamicSymbol>& dynamicSymbols() const { return symbols_; }
    const std::vector<VersionNeed>& versionNeeds() const { return versionNeeds_; }
    // .gnu.version_d names, without the base entry (the soname).
    const std::vector<std::string>& versionDefinitions() const { return versionDefinitions_; }

    // A defined global or weak function of that name in .dynsym.
    bool exportsFunction(const std::string& name) const;

private:
    ElfIdentity identity_;
    bool hasSections_ = false;
    std::vector<std::string> needed_;
    std::string soname_;
    std::string rpath_;
    std::string runpath_;
    bool hasRunpath_ = false;
    std::vector<DynamicSymbol> symbols_;
    std::vector<VersionNeed> versionNeeds_;
    std::vector<std::string> versionDefinitions_;

    friend class ElfParser;
};

// "ELF 32-bit ARM", "ELF 64-bit x86-64", ...
std::string describeElf(int bits, uint16_t machine);
std::string machineName(uint16_t machine);

}  // namespace checkcdm
