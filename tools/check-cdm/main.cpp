// widevined-check-cdm: tells whether the daemon can use a CDM library, and
// why not, before the daemon finds out by crashing.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/check-cdm/CdmCheck.h"

namespace {

// This is the exit status for bad arguments. The usage text gives the same status for a file that
// cannot be read.
constexpr int kExitUsage = 2;
// A day: any longer and the user meant something else.
constexpr long kMaxTimeoutSeconds = 24 * 60 * 60;

// This text is printed to stdout for --help and to stderr after every usage error.
constexpr char kUsage[] =
    "Usage: widevined-check-cdm [--json] [--no-load] [--timeout SECONDS] [PATH]\n"
    "\n"
    "Checks whether widevined can load the CDM library PATH; without PATH, the\n"
    "libwidevinecdm.so the daemon would load (LD_LIBRARY_PATH, /etc/ld.so.conf,\n"
    "then the default directories). The file is read, not run: ELF class and\n"
    "machine, ARM float ABI (hard-float needed), the libraries it needs and the\n"
    "GLIBC_/GLIBCXX_/CXXABI_ versions it needs from them, and the CDM entry\n"
    "points. Then it is loaded in a child process, which asks it for its version\n"
    "and for a CDM of each interface version the daemon offers (10, 9, 8, 11); a\n"
    "crash or hang there is reported.\n"
    "\n"
    "  --json             one JSON object instead of lines\n"
    "  --no-load          only read the file, never load it\n"
    "  --timeout SECONDS  how long the child may take (default 10)\n"
    "  --help             this text\n"
    "\n"
    "The last line is the verdict: \"verdict: will load with interface N\",\n"
    "\"verdict: will not load: <reason>\", or with --no-load\n"
    "\"verdict: loadable (not tried: --no-load)\".\n"
    "\n"
    "Exit status: 0 it will load (or, with --no-load, every check passed),\n"
    "1 it will not load, 2 usage error or the file cannot be read.\n";

// Prints the message, a blank line and the usage text to stderr. It returns the usage status, so
// callers can end main with `return usageError(...)`.
int usageError(const std::string& message) {
    std::fprintf(stderr, "widevined-check-cdm: %s\n\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

}  // namespace

// Arguments are parsed in order into CheckOptions. The first bad argument returns status 2, and
// --help returns 0 unless an earlier argument already failed. The report is then printed as text
// or JSON, and its exitCode becomes the process status.
int main(int argc, char** argv) {
    checkcdm::CheckOptions options;
    bool json = false;
    bool havePath = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--no-load") {
            options.load = false;
        } else if (arg == "--timeout") {
            if (i + 1 >= argc) {
                return usageError("--timeout needs a number of seconds");
            }
            char* end = nullptr;
            const long seconds = std::strtol(argv[++i], &end, 10);
            // This rejects an empty value, trailing characters and values outside 1 to 86400
            // seconds. For example, "10s" leaves end at 's', and "0" falls below the range.
            if (*argv[i] == '\0' || *end != '\0' || seconds < 1 || seconds > kMaxTimeoutSeconds) {
                return usageError(std::string("bad --timeout: ") + argv[i]);
            }
            options.timeout = std::chrono::seconds(seconds);
        } else if (arg == "--") {
            // "--" must be the second-to-last argument: the one after it is taken as PATH even if
            // it starts with '-'.
            if (i + 2 != argc || havePath) {
                return usageError("one PATH at most");
            }
            options.path = argv[++i];
            havePath = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usageError("unknown option " + arg);
        } else {
            if (havePath) {
                return usageError("one PATH at most");
            }
            // An empty argument is an error rather than meaning no PATH.
            if (arg.empty()) {
                return usageError("empty PATH");
            }
            options.path = arg;
            havePath = true;
        }
    }

    const checkcdm::Report report =
        checkcdm::checkCdm(options, checkcdm::LibrarySearch::forThisSystem());
    const std::string text = json ? checkcdm::jsonReport(report) : checkcdm::textReport(report);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    // The usage text gives the meaning of the status: 0 will load, 1 will not load, 2 the file
    // cannot be read.
    return report.exitCode();
}
