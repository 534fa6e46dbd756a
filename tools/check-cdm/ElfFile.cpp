/*
 * Parses a shared object's raw bytes into an ElfFile without mapping or running it. parseIdentity
 * checks the fixed header first. ElfParser then reads the section header table and, from it, the
 * dynamic section, dynamic symbols, version needs and version definitions, in that order, because
 * each later step looks up sections that readSections stored. All reads go through Bytes, so every
 * offset taken from the file is bounds-checked before use. The first malformed structure stops the
 * parse with its reason in *error, and a file without section headers parses as its identity
 * alone.
 */
#include "tools/check-cdm/ElfFile.h"

#include <cstring>
#include <optional>
#include <string>

#include "tools/check-cdm/HostTarget.h"

namespace checkcdm {

namespace {

constexpr uint8_t kMagic[] = {0x7f, 'E', 'L', 'F'};
constexpr uint8_t kClass32 = 1;
constexpr uint8_t kClass64 = 2;
constexpr uint8_t kLittleEndian = 1;

constexpr uint32_t kSectionNoBits = 8;                 // SHT_NOBITS
constexpr uint32_t kSectionDynamic = 6;                // SHT_DYNAMIC
constexpr uint32_t kSectionDynamicSymbols = 11;        // SHT_DYNSYM
constexpr uint32_t kSectionVersionDefs = 0x6ffffffd;   // SHT_GNU_verdef
constexpr uint32_t kSectionVersionNeeds = 0x6ffffffe;  // SHT_GNU_verneed

constexpr uint64_t kTagNull = 0;
constexpr uint64_t kTagNeeded = 1;
constexpr uint64_t kTagSoname = 14;
constexpr uint64_t kTagRpath = 15;
constexpr uint64_t kTagRunpath = 29;

constexpr uint16_t kVersionFlagBase = 1;  // VER_FLG_BASE: the soname entry

// Far more than any real library has; a header claiming more is corrupt
// and would only make us allocate.
constexpr uint64_t kMaxSections = 65536;
// libc.so.6 defines about 50 versions and a CDM needs about 30; the cap
// keeps a corrupt chain of tiny offsets from taking quadratic time.
constexpr uint32_t kMaxVersionEntries = 10000;

// The fields of one section header that later steps use; a NOBITS section keeps an offset and size
// that need not lie inside the file.
struct Section {
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
    uint32_t info = 0;
};

// Bounds-checked little-endian reads from a byte span; every read is false
// when it would leave the span.
class Bytes {
public:
    Bytes(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }

    // Two comparisons, so offset plus length is never computed and cannot wrap: with size 10,
    // offset 8 and length 2 is inside, length 3 is not, and offset 11 fails on its first test.
    bool contains(uint64_t offset, uint64_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }

    template <typename T>
    bool read(uint64_t offset, T* out) const {
        if (!contains(offset, sizeof(T))) {
            return false;
        }
        // Assembles the value byte by byte, lowest first, so the host's byte order does not
        // matter: bytes 0x34 0x12 read as a uint16_t give 0x1234. On failure *out is left
        // untouched, which is why callers zero their variables first.
        uint64_t value = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            value |= static_cast<uint64_t>(data_[offset + i]) << (8 * i);
        }
        *out = static_cast<T>(value);
        return true;
    }

    // An address or size field: 4 bytes in 32-bit files, 8 in 64-bit ones.
    bool word(bool is64, uint64_t offset, uint64_t* out) const {
        if (is64) {
            return read(offset, out);
        }
        uint32_t value;
        if (!read(offset, &value)) {
            return false;
        }
        *out = value;
        return true;
    }

    // A NUL-terminated string starting at offset inside [begin, begin+length).
    bool string(uint64_t begin, uint64_t length, uint64_t offset, std::string* out) const {
        // The table must lie inside the data and the offset inside the table. memchr is then
        // limited to the table's remaining bytes, so a string with no NUL before the table ends is
        // rejected instead of read past. For an 8-byte table, offset 8 already fails.
        if (!contains(begin, length) || offset >= length) {
            return false;
        }
        const uint8_t* start = data_ + begin + offset;
        const void* end = std::memchr(start, 0, length - offset);
        if (!end) {
            return false;
        }
        out->assign(reinterpret_cast<const char*>(start), static_cast<const uint8_t*>(end) - start);
        return true;
    }

private:
    const uint8_t* data_;
    uint64_t size_;
};

}  // namespace

// Fills an ElfFile section by section; the first malformed structure ends
// the parse with its reason.
class ElfParser {
public:
    ElfParser(const std::vector<uint8_t>& bytes, ElfFile* file)
        : bytes_(bytes.data(), bytes.size()), file_(file) {}

    // parseIdentity also checks that the header is long enough, which lets readSections read its
    // header fields without testing each read.
    bool parse(std::string* error) {
        auto identity = ElfFile::parseIdentity(bytes_.data(), bytes_.size(), error);
        if (!identity) {
            return false;
        }
        file_->identity_ = *identity;
        is64_ = identity->bits == 64;
        return readSections(error) && readDynamic(error) && readSymbols(error) &&
               readVersionNeeds(error) && readVersionDefinitions(error);
    }

private:
    bool fail(std::string* error, const char* what) {
        *error = what;
        return false;
    }

    // A section whose contents must lie inside the file.
    bool checkedContents(const Section& s) const {
        // NOBITS sections pass without a range check since they occupy no file bytes;
        // linkedStrings rejects them separately as string tables.
        return s.type == kSectionNoBits || bytes_.contains(s.offset, s.size);
    }

    bool readSections(std::string* error) {
        uint64_t offset = 0;
        uint16_t entrySize = 0, count = 0;
        // e_shoff, e_shentsize, e_shnum; the header's size was checked.
        bytes_.word(is64_, is64_ ? 0x28 : 0x20, &offset);
        bytes_.read(is64_ ? 0x3a : 0x2e, &entrySize);
        bytes_.read(is64_ ? 0x3c : 0x30, &count);
        // With no section header table, sections_ stays empty, every later step finds no section
        // and returns true, and hasSections_ stays false.
        if (offset == 0) {
            return true;  // stripped of section headers
        }
        // The smallest header size for each class; a larger entry size is accepted and its extra
        // bytes are skipped.
        const uint16_t minimum = is64_ ? 64 : 40;
        if (entrySize < minimum) {
            return fail(error, "section header size too small");
        }
        if (!bytes_.contains(offset, entrySize)) {
            return fail(error, "section headers beyond the end of the file (truncated?)");
        }
        uint64_t total = count;
        if (total == 0) {
            // More than 0xff00 sections: the count is in section 0's size.
            if (!bytes_.word(is64_, offset + (is64_ ? 0x20 : 0x14), &total)) {
                return fail(error, "section headers beyond the end of the file (truncated?)");
            }
        }
        if (total > kMaxSections) {
            return fail(error, "implausible section count");
        }
        // total is at most kMaxSections and entrySize at most 65535, so the product cannot
        // overflow; after this check every header read in the loop below is inside the file.
        if (!bytes_.contains(offset, total * entrySize)) {
            return fail(error, "section headers beyond the end of the file (truncated?)");
        }
        sections_.resize(total);
        for (uint64_t i = 0; i < total; ++i) {
            const uint64_t at = offset + i * entrySize;
            Section& s = sections_[i];
            bytes_.read(at + 4, &s.type);
            bytes_.word(is64_, at + (is64_ ? 0x18 : 0x10), &s.offset);
            bytes_.word(is64_, at + (is64_ ? 0x20 : 0x14), &s.size);
            bytes_.read(at + (is64_ ? 0x28 : 0x18), &s.link);
            bytes_.read(at + (is64_ ? 0x2c : 0x1c), &s.info);
        }
        file_->hasSections_ = true;
        return true;
    }

    const Section* findSection(uint32_t type) const {
        for (const Section& s : sections_) {
            if (s.type == type) {
                return &s;
            }
        }
        return nullptr;
    }

    // The string table a section links to.
    const Section* linkedStrings(const Section& s) const {
        // Link 0 means no linked section, and a link past the table is treated the same way, so
        // callers only ever get an in-file string table with real contents.
        if (s.link == 0 || s.link >= sections_.size()) {
            return nullptr;
        }
        const Section& strings = sections_[s.link];
        return checkedContents(strings) && strings.type != kSectionNoBits ? &strings : nullptr;
    }

    bool stringAt(const Section& strings, uint64_t offset, std::string* out) const {
        return bytes_.string(strings.offset, strings.size, offset, out);
    }

    // A section that names its entries in a linked string table.
    struct NamedSection {
        const Section* table = nullptr;  // null: the file has none
        const Section* strings = nullptr;
    };

    // The first section of `type` and its strings, both inside the file;
    // nullopt, the error naming `what`, when either is not.
    std::optional<NamedSection> namedSection(uint32_t type,
                                             const char* what,
                                             std::string* error) const {
        // An absent section is not an error: the result then has a null table. Only a section or
        // string table that is present but out of range gives nullopt, which is why each caller
        // returns named.has_value() when either is missing.
        NamedSection found;
        found.table = findSection(type);
        if (!found.table) {
            return found;
        }
        found.strings = linkedStrings(*found.table);
        if (!checkedContents(*found.table) || !found.strings) {
            *error = std::string(what) + " beyond the end of the file (truncated?)";
            return std::nullopt;
        }
        return found;
    }

    // One more version entry read; false past the cap.
    bool countVersionEntry(std::string* error) {
        // One count covers both version needs and definitions, so the cap applies to the two walks
        // together; fail returns false, making the whole expression false past the cap.
        return ++versionEntries_ <= kMaxVersionEntries ||
               fail(error, "implausible number of version entries");
    }

    bool readDynamic(std::string* error) {
        const auto named = namedSection(kSectionDynamic, "dynamic section", error);
        if (!named || !named->table) {
            return named.has_value();
        }
        const auto [dynamic, strings] = *named;
        // Each entry is a tag word followed by a value word, so the value sits half an entry in:
        // offset 8 in 64-bit files, 4 in 32-bit ones.
        const uint64_t entrySize = is64_ ? 16 : 8;
        for (uint64_t at = 0; at + entrySize <= dynamic->size; at += entrySize) {
            uint64_t tag = 0, value = 0;
            bytes_.word(is64_, dynamic->offset + at, &tag);
            bytes_.word(is64_, dynamic->offset + at + entrySize / 2, &value);
            // A DT_NULL tag ends the array even when the section has more bytes after it.
            if (tag == kTagNull) {
                break;
            }
            // Only these four tags are looked up in the string table; other tags are skipped
            // before that, so their values are never checked.
            if (tag != kTagNeeded && tag != kTagSoname && tag != kTagRpath && tag != kTagRunpath) {
                continue;
            }
            std::string text;
            if (!stringAt(*strings, value, &text)) {
                return fail(error, "dynamic entry names a string outside its table");
            }
            if (tag == kTagNeeded) {
                file_->needed_.push_back(text);
            } else if (tag == kTagSoname) {
                // A repeated SONAME, RPATH or RUNPATH entry overwrites the earlier one, while
                // every NEEDED entry is kept, in file order.
                file_->soname_ = text;
            } else if (tag == kTagRpath) {
                file_->rpath_ = text;
            } else {
                file_->runpath_ = text;
                file_->hasRunpath_ = true;
            }
        }
        return true;
    }

    bool readSymbols(std::string* error) {
        const auto named = namedSection(kSectionDynamicSymbols, "dynamic symbols", error);
        if (!named || !named->table) {
            return named.has_value();
        }
        const auto [symbols, strings] = *named;
        const uint64_t entrySize = is64_ ? 24 : 16;
        // The symbol table was checked to lie inside the file, so each full entry in this loop is
        // in range; trailing bytes shorter than one entry are ignored.
        for (uint64_t at = symbols->offset; at + entrySize <= symbols->offset + symbols->size;
             at += entrySize) {
            uint32_t nameOffset = 0;
            uint8_t info = 0;
            uint16_t sectionIndex = 0;
            bytes_.read(at, &nameOffset);
            // st_info comes right after the 4-byte name in 64-bit symbols but after value and size
            // in 32-bit ones, hence the two offsets; st_shndx follows st_info and st_other.
            bytes_.read(at + (is64_ ? 4 : 12), &info);
            bytes_.read(at + (is64_ ? 6 : 14), &sectionIndex);
            DynamicSymbol symbol;
            if (!stringAt(*strings, nameOffset, &symbol.name)) {
                return fail(error, "dynamic symbol name outside its string table");
            }
            // The low four bits are the type and the high four bits the binding: info 0x12 gives
            // binding 1, global, and type 2, function.
            symbol.type = info & 0xf;
            symbol.binding = info >> 4;
            symbol.defined = sectionIndex != 0;  // SHN_UNDEF
            file_->symbols_.push_back(std::move(symbol));
        }
        return true;
    }

    // Elf_Verneed (16 bytes) entries, each with vn_cnt Elf_Vernaux (16 bytes),
    // chained by byte offsets relative to the entry:
    //   Verneed: vn_version u16, vn_cnt u16, vn_file u32, vn_aux u32, vn_next u32
    //   Vernaux: vna_hash u32, vna_flags u16, vna_other u16, vna_name u32, vna_next u32
    // Offsets only move forward inside the section, so the walks end.
    bool readVersionNeeds(std::string* error) {
        const auto named = namedSection(kSectionVersionNeeds, "version needs", error);
        if (!named || !named->table) {
            return named.has_value();
        }
        const auto [needs, strings] = *named;
        // Chain offsets are relative to the section, so reads go through a Bytes over the section
        // alone, and any link that leaves the section fails its read.
        const Bytes section(bytes_.data() + needs->offset, needs->size);
        uint64_t at = 0;
        // sh_info holds the entry count; the walk also ends early at an entry whose next offset is
        // 0.
        for (uint32_t n = 0; n < needs->info; ++n) {
            uint16_t count = 0;
            uint32_t fileName = 0, aux = 0, next = 0;
            if (!section.read(at + 2, &count) || !section.read(at + 4, &fileName) ||
                !section.read(at + 8, &aux) || !section.read(at + 12, &next)) {
                return fail(error, "version needs run past their section");
            }
            VersionNeed need;
            if (!stringAt(*strings, fileName, &need.file)) {
                return fail(error, "version need names a string outside its table");
            }
            // vn_aux is relative to its Verneed entry and each vna_next to the current Vernaux, so
            // both positions advance by adding.
            uint64_t auxAt = at + aux;
            for (uint16_t i = 0; i < count; ++i) {
                uint32_t name = 0, auxNext = 0;
                if (!section.read(auxAt + 8, &name) || !section.read(auxAt + 12, &auxNext)) {
                    return fail(error, "version needs run past their section");
                }
                std::string version;
                if (!stringAt(*strings, name, &version)) {
                    return fail(error, "version need names a string outside its table");
                }
                need.versions.push_back(version);
                if (!countVersionEntry(error)) {
                    return false;
                }
                if (auxNext == 0) {
                    break;
                }
                auxAt += auxNext;
            }
            // A need is stored only after all its versions are read, so a failure in the inner
            // loop stores no partial entry; the need itself also counts toward the cap.
            file_->versionNeeds_.push_back(std::move(need));
            if (!countVersionEntry(error)) {
                return false;
            }
            if (next == 0) {
                break;
            }
            at += next;
        }
        return true;
    }

    //   Verdef: vd_version u16, vd_flags u16, vd_ndx u16, vd_cnt u16,
    //           vd_hash u32, vd_aux u32, vd_next u32
    //   Verdaux: vda_name u32, vda_next u32 (the first one names the version)
    bool readVersionDefinitions(std::string* error) {
        const auto named = namedSection(kSectionVersionDefs, "version definitions", error);
        if (!named || !named->table) {
            return named.has_value();
        }
        const auto [defs, strings] = *named;
        const Bytes section(bytes_.data() + defs->offset, defs->size);
        uint64_t at = 0;
        for (uint32_t n = 0; n < defs->info; ++n) {
            uint16_t flags = 0;
            uint32_t aux = 0, next = 0, name = 0;
            // The name is read at the first Verdaux, at plus vd_aux; any further Verdaux entries
            // are not walked.
            if (!section.read(at + 2, &flags) || !section.read(at + 12, &aux) ||
                !section.read(at + 16, &next) || !section.read(at + aux, &name)) {
                return fail(error, "version definitions run past their section");
            }
            std::string version;
            if (!stringAt(*strings, name, &version)) {
                return fail(error, "version definition names a string outside its table");
            }
            // Counted before the base check, so the base entry also counts toward the cap.
            if (!countVersionEntry(error)) {
                return false;
            }
            // The base entry names the file itself, not a version it defines, so it is left out of
            // versionDefinitions_.
            if (!(flags & kVersionFlagBase)) {
                file_->versionDefinitions_.push_back(version);
            }
            if (next == 0) {
                break;
            }
            at += next;
        }
        return true;
    }

    Bytes bytes_;
    ElfFile* file_;
    // Set from the identity's class in parse; it selects the field offsets and word sizes used by
    // every later read.
    bool is64_ = false;
    std::vector<Section> sections_;
    uint32_t versionEntries_ = 0;
};

std::optional<ElfIdentity> ElfFile::parseIdentity(const uint8_t* data,
                                                  uint64_t size,
                                                  std::string* error) {
    // A null data pointer is treated as empty, whatever size says.
    const Bytes bytes(data, data ? size : 0);
    if (bytes.size() == 0) {
        *error = "not an ELF file (empty)";
        return std::nullopt;
    }
    if (bytes.size() < sizeof(kMagic) || std::memcmp(data, kMagic, sizeof(kMagic)) != 0) {
        *error = "not an ELF file";
        return std::nullopt;
    }
    // These bytes are read before the full header length is checked. A read past a short file
    // leaves 0, which the class check rejects, so a 4-byte file holding only the magic reports an
    // unknown class.
    uint8_t elfClass = 0, encoding = 0;
    bytes.read(4, &elfClass);
    bytes.read(5, &encoding);
    if (elfClass != kClass32 && elfClass != kClass64) {
        *error = "unknown ELF class";
        return std::nullopt;
    }
    ElfIdentity identity;
    identity.bits = elfClass == kClass64 ? 64 : 32;
    const uint64_t headerSize = identity.bits == 64 ? 64 : 52;
    if (!bytes.contains(0, headerSize)) {
        *error = "truncated ELF header";
        return std::nullopt;
    }
    // Endianness is checked after the header length, so a short file reports truncation first.
    if (encoding != kLittleEndian) {
        *error = "big-endian ELF; every target of the daemon is little-endian";
        return std::nullopt;
    }
    bytes.read(16, &identity.type);
    bytes.read(18, &identity.machine);
    bytes.read(identity.bits == 64 ? 0x30 : 0x24, &identity.flags);
    return identity;
}

std::optional<ElfFile> ElfFile::parse(const std::vector<uint8_t>& bytes, std::string* error) {
    // The parser fills this object in place through its friend access, and it is returned only
    // when every step succeeded.
    ElfFile file;
    ElfParser parser(bytes, &file);
    if (!parser.parse(error)) {
        return std::nullopt;
    }
    return file;
}

bool ElfFile::exportsFunction(const std::string& name) const {
    for (const DynamicSymbol& s : symbols_) {
        // An undefined (imported) symbol of that name does not count, nor does a data object or a
        // local function; any one matching entry is enough, so duplicates do not matter.
        if (s.name == name && s.defined && s.type == kSymbolFunction &&
            (s.binding == kBindGlobal || s.binding == kBindWeak)) {
            return true;
        }
    }
    return false;
}

std::string machineName(uint16_t machine) {
    switch (machine) {
        case kMachineX86:
            return "x86";
        case kMachineArm:
            return "ARM";
        case kMachineX86_64:
            return "x86-64";
        case kMachineAArch64:
            return "AArch64";
        case 8:
            return "MIPS";
        case 20:
            return "PowerPC";
        case 21:
            return "PowerPC64";
        case 243:
            return "RISC-V";
        // Numbers without a name here are returned as "machine" followed by the decimal number.
        default:
            return "machine " + std::to_string(machine);
    }
}

// bits is printed as given and is not checked to be 32 or 64.
std::string describeElf(int bits, uint16_t machine) {
    return "ELF " + std::to_string(bits) + "-bit " + machineName(machine);
}

}  // namespace checkcdm
