/*
 * Repeats the dynamic loader's library lookup using the file system alone. It builds search lists
 * from LD_LIBRARY_PATH, /etc/ld.so.conf and its includes, and the target's default directories.
 * Each candidate is judged by reading only its ELF header. find puts the loading object's rpath
 * and runpath in order with the stored lists, tries each distinct path once, and records files of
 * the wrong class or machine as skipped instead of stopping. Helpers parse ld.so.conf lines,
 * expand $ORIGIN and list the multiarch defaults.
 */
#include "tools/check-cdm/LibrarySearch.h"

#include <glob.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "tools/check-cdm/ElfFile.h"
#include "tools/check-cdm/FileBytes.h"
#include "tools/check-cdm/HostTarget.h"

namespace checkcdm {

namespace {

constexpr char kLdSoConf[] = "/etc/ld.so.conf";
// Include chains deeper than this are loops.
constexpr int kMaxIncludeDepth = 8;
// Enough for either ELF header.
constexpr uint64_t kHeaderBytes = 64;

// Gives the directory used to resolve relative include patterns: "conf.d/x.conf" gives "conf.d", a
// bare name gives ".", and "/x.conf" gives "/" rather than an empty string.
std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string trim(const std::string& text) {
    const char* space = " \t\r\n";
    const size_t begin = text.find_first_not_of(space);
    if (begin == std::string::npos) {
        return "";
    }
    // Keeps the span from the first to the last non-space character, so "  a b \n" becomes "a b".
    return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

// Appends directories in file order and recurses depth-first, so directories from an include land
// where the include line stands. A file that cannot be opened adds nothing, because getline fails
// at once.
void readConf(const std::string& path, int depth, std::vector<std::string>* dirs) {
    if (depth > kMaxIncludeDepth) {
        return;
    }
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Comments are stripped first. With no '#', find returns npos and substr keeps the whole
        // line.
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) {
            continue;
        }
        // Whitespace must follow the keyword, so only "include <pattern>" matches and not a word
        // such as "includedir".
        if (line.rfind("include", 0) == 0 && line.size() > 7 &&
            (line[7] == ' ' || line[7] == '\t')) {
            // substr(8) skips "include" and one whitespace character, and trim removes any more.
            std::string pattern = trim(line.substr(8));
            if (pattern.empty()) {
                continue;
            }
            if (pattern[0] != '/') {
                pattern = directoryOf(path) + "/" + pattern;
            }
            glob_t found{};
            // A pattern that matches nothing returns non-zero and is ignored. globfree runs either
            // way on the zero-initialized found.
            if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
                for (size_t i = 0; i < found.gl_pathc; ++i) {
                    // glob returns matches sorted, so files in an included directory are read in
                    // name order.
                    readConf(found.gl_pathv[i], depth + 1, dirs);
                }
            }
            globfree(&found);
            continue;
        }
        // hwcap lines name capability subdirectories, not search directories, so they add nothing.
        if (line.rfind("hwcap", 0) == 0) {
            continue;
        }
        // Old "dir=type" lines, and several directories on one line.
        size_t start = 0;
        while (start < line.size()) {
            // The separators are space, tab, colon and comma. For example "/opt/a:/opt/b=libc5"
            // yields /opt/a and /opt/b once the =type suffix is dropped. Pieces that do not start
            // with '/' are dropped, and so are the empty pieces left by doubled separators.
            size_t end = line.find_first_of(" \t:,", start);
            if (end == std::string::npos) {
                end = line.size();
            }
            std::string dir = line.substr(start, end - start);
            dir = dir.substr(0, dir.find('='));
            if (!dir.empty() && dir[0] == '/') {
                dirs->push_back(dir);
            }
            // Past the last piece, end + 1 exceeds the line size and the loop stops.
            start = end + 1;
        }
    }
}

// Tags every path with the same source label for the report.
std::vector<SearchDir> sourced(const std::vector<std::string>& paths, const std::string& source) {
    std::vector<SearchDir> dirs;
    for (const std::string& p : paths) {
        dirs.push_back({p, source});
    }
    return dirs;
}

// Whether the loader would take this file for a library of that class and
// machine; nullopt when there is no such file at all.
std::optional<bool> usable(const std::string& path,
                           int bits,
                           uint16_t machine,
                           std::string* mismatch) {
    std::string error;
    // Only kHeaderBytes are read. A missing or unreadable file gives nullopt, which callers treat
    // as absent, not as skipped.
    auto head = readFileBytes(path, kHeaderBytes, &error);
    if (!head) {
        return std::nullopt;
    }
    auto identity = ElfFile::parseIdentity(head->data(), head->size(), &error);
    if (!identity) {
        *mismatch = error;
        return false;
    }
    // A valid ELF of the wrong class or machine is recorded with describeElf's text as the
    // mismatch.
    if (identity->bits != bits || identity->machine != machine) {
        *mismatch = describeElf(identity->bits, identity->machine);
        return false;
    }
    return true;
}

}  // namespace

LibrarySearch::LibrarySearch(std::vector<SearchDir> environment,
                             std::vector<SearchDir> configured,
                             std::vector<SearchDir> defaults)
    : environment_(std::move(environment)),
      configured_(std::move(configured)),
      defaults_(std::move(defaults)) {}

LibrarySearch LibrarySearch::forThisSystem() {
    const char* env = std::getenv("LD_LIBRARY_PATH");
    // An unset or empty LD_LIBRARY_PATH adds nothing. origin is "" here, so any $ORIGIN in it is
    // replaced by nothing.
    return LibrarySearch(
        env && *env ? splitPath(env, "", "LD_LIBRARY_PATH") : std::vector<SearchDir>{},
        sourced(readLdSoConf(kLdSoConf), kLdSoConf),
        sourced(defaultLibraryDirs(kHostTarget.triple, kHostTarget.bits), "default directory"));
}

SearchResult LibrarySearch::find(const std::string& name,
                                 int bits,
                                 uint16_t machine,
                                 const std::vector<SearchDir>& rpath,
                                 const std::vector<SearchDir>& runpath) const {
    SearchResult result;
    std::string mismatch;
    // A name with a slash is a path and is not searched. The file is either taken or skipped with
    // its mismatch; if it is unreadable it stays unresolved and nothing is recorded.
    if (name.find('/') != std::string::npos) {
        auto ok = usable(name, bits, machine, &mismatch);
        if (ok && *ok) {
            result.path = name;
            result.source = "a path";
        } else if (ok) {
            result.skipped.push_back({name, mismatch});
        }
        return result;
    }
    std::vector<const std::vector<SearchDir>*> order;
    // DT_RPATH counts only when DT_RUNPATH is empty, and it then comes before LD_LIBRARY_PATH. An
    // empty runpath is still added to the order but contributes no directories.
    if (runpath.empty()) {
        order.push_back(&rpath);
    }
    order.insert(order.end(), {&environment_, &runpath, &configured_, &defaults_});
    std::vector<std::string> tried;
    for (const auto* dirs : order) {
        for (const SearchDir& dir : *dirs) {
            // An empty directory means the current directory, so "" becomes "./name".
            const std::string path = (dir.path.empty() ? "." : dir.path) + "/" + name;
            bool seen = false;
            // A linear duplicate check. A directory listed by several sources is probed once and
            // credited to the first source that listed it.
            for (const std::string& t : tried) {
                seen = seen || t == path;
            }
            if (seen) {
                continue;
            }
            tried.push_back(path);
            // Missing files are passed over silently. Wrong ones are recorded and the search goes
            // on, so the first usable path wins.
            auto ok = usable(path, bits, machine, &mismatch);
            if (!ok) {
                continue;
            }
            if (!*ok) {
                result.skipped.push_back({path, mismatch});
                continue;
            }
            result.path = path;
            result.source = dir.source;
            return result;
        }
    }
    // When nothing usable is found, path stays empty and skipped holds every rejected candidate.
    return result;
}

std::vector<SearchDir> LibrarySearch::splitPath(const std::string& list,
                                                const std::string& origin,
                                                const std::string& source) {
    std::vector<SearchDir> dirs;
    size_t start = 0;
    while (true) {
        // Splits on ':' and ';'. For example "a::b" yields a, "", b, and an empty list yields a
        // single empty element.
        size_t end = list.find_first_of(":;", start);
        std::string dir = list.substr(start, end == std::string::npos ? end : end - start);
        for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
            const std::string t = token;
            // The search resumes after the inserted origin, so an origin that itself contains the
            // token is not expanded again.
            for (size_t at = dir.find(t); at != std::string::npos;
                 at = dir.find(t, at + origin.size())) {
                dir.replace(at, t.size(), origin);
            }
        }
        dirs.push_back({dir, source});
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return dirs;
}

std::vector<std::string> readLdSoConf(const std::string& path) {
    std::vector<std::string> dirs;
    readConf(path, 0, &dirs);
    return dirs;
}

std::vector<std::string> defaultLibraryDirs(const char* triple, int bits) {
    std::vector<std::string> dirs = {std::string("/lib/") + triple,
                                     std::string("/usr/lib/") + triple};
    // lib64 directories are added only for 64-bit targets. x86_64 gives /lib/x86_64-linux-gnu,
    // /usr/lib/x86_64-linux-gnu, /lib64, /usr/lib64, /lib and /usr/lib.
    if (bits == 64) {
        dirs.insert(dirs.end(), {"/lib64", "/usr/lib64"});
    }
    dirs.insert(dirs.end(), {"/lib", "/usr/lib"});
    return dirs;
}

}  // namespace checkcdm
