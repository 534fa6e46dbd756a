#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace checkcdm {

struct SearchDir {
    std::string path;
    std::string source;  // where the directory came from, for the report
};

// A file of the right name the loader passes over, and why.
struct SkippedFile {
    std::string path;
    std::string reason;  // "ELF 32-bit ARM", "not an ELF file"
};

struct SearchResult {
    std::string path;    // "" when nothing usable was found
    std::string source;  // the chosen directory's source
    std::vector<SkippedFile> skipped;
};

// The dynamic loader's search for a library name, done on the file system
// without loading anything: a name with a '/' is a path; otherwise the
// loading object's DT_RPATH (only when it has no DT_RUNPATH), LD_LIBRARY_PATH,
// its DT_RUNPATH, the directories of /etc/ld.so.conf (what ld.so.cache is
// built from) and the default directories, in that order. A file of the
// wrong ELF class or machine is skipped and the search goes on, as ld.so does.
class LibrarySearch {
public:
    LibrarySearch(std::vector<SearchDir> environment,
                  std::vector<SearchDir> configured,
                  std::vector<SearchDir> defaults);

    // What the daemon gets: LD_LIBRARY_PATH, /etc/ld.so.conf and this
    // target's default directories.
    static LibrarySearch forThisSystem();

    SearchResult find(const std::string& name,
                      int bits,
                      uint16_t machine,
                      const std::vector<SearchDir>& rpath,
                      const std::vector<SearchDir>& runpath) const;

    // A ':'-separated list (LD_LIBRARY_PATH, DT_RPATH, DT_RUNPATH) with
    // $ORIGIN / ${ORIGIN} replaced by origin, the loading object's directory.
    // An empty element is the current directory, as for ld.so.
    static std::vector<SearchDir> splitPath(const std::string& list,
                                            const std::string& origin,
                                            const std::string& source);

private:
    std::vector<SearchDir> environment_;
    std::vector<SearchDir> configured_;
    std::vector<SearchDir> defaults_;
};

// The directories listed in an ld.so.conf, following "include" globs
// (relative ones from the including file's directory).
std::vector<std::string> readLdSoConf(const std::string& path);

// Debian multiarch first, then the traditional directories.
std::vector<std::string> defaultLibraryDirs(const char* triple, int bits);

}  // namespace checkcdm
