/*
 * Turns a Report into one JSON object on a single line, built by plain string concatenation. Small
 * helpers handle the pieces: quoted escapes a string, orNull writes an empty string as null,
 * boolean spells true or false, and array joins a vector through a per-item lambda. jsonReport
 * writes the Report's fields in a fixed order, with nested objects for elf and load. Which keys
 * appear depends on isElf, floatAbi and loadTried. It ends with the derived loads and verdict
 * values and a newline.
 */
#include <cstdio>

#include "tools/check-cdm/Report.h"

namespace checkcdm {

namespace {

// A JSON string: quotes, backslashes and control characters escaped; bytes
// of 0x80 and up are passed through (paths and version strings are UTF-8
// or, at worst, bytes we could not make better).
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escaped[8];
                    // Eight bytes hold the backslash, the u, four hex digits and the terminating
                    // NUL.
                    std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// In Report an empty string means unknown or absent, so it is written as null rather than as "".
std::string orNull(const std::string& text) {
    return text.empty() ? "null" : quoted(text);
}

const char* boolean(bool value) {
    return value ? "true" : "false";
}

// item must return a std::string for each element. An empty vector gives [].
template <typename T, typename F>
std::string array(const std::vector<T>& items, F item) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        // The separator is a const char*, and the + compiles only because item returns a
        // std::string. A comma goes before every element except the first.
        out += (i ? "," : "") + item(items[i]);
    }
    return out + "]";
}

std::string skippedArray(const std::vector<SkippedFile>& skipped) {
    return array(skipped, [](const SkippedFile& s) {
        return "{\"path\":" + quoted(s.path) + ",\"reason\":" + quoted(s.reason) + "}";
    });
}

}  // namespace

std::string jsonReport(const Report& r) {
    std::string out = "{";
    out += "\"file\":" + orNull(r.path);
    out += ",\"chosen_because\":" + orNull(r.chosenBecause);
    out += ",\"skipped\":" + skippedArray(r.skippedCandidates);
    out += ",\"readable\":" + std::string(boolean(r.readable));
    out += ",\"host\":" + quoted(r.host);
    // A non-ELF file gets elf:null instead of zeroed fields, so a reader can tell a missing
    // identity from machine 0.
    if (r.isElf) {
        out += ",\"elf\":{\"class\":" + std::to_string(r.bits) +
               ",\"machine\":" + std::to_string(r.machine) + ",\"description\":" + quoted(r.elf) +
               ",\"flags\":" + std::to_string(r.flags) + ",\"float_abi\":" + orNull(r.floatAbi) +
               (r.floatAbi.empty() ? "" : ",\"eabi_version\":" + std::to_string(r.eabiVersion)) +
               "}";
    } else {
        out += ",\"elf\":null";
    }
    out += ",\"needed\":" + array(r.needed, [](const NeededLibrary& n) {
               return "{\"name\":" + quoted(n.name) + ",\"path\":" + orNull(n.path) +
                      ",\"source\":" + orNull(n.source) +
                      ",\"skipped\":" + skippedArray(n.skipped) + "}";
           });
    out += ",\"versions\":" + array(r.versions.families, [](const FamilySummary& f) {
               return "{\"family\":" + quoted(f.family) + ",\"needed\":" + quoted(f.needed) +
                      ",\"provided\":" + orNull(f.provided) +
                      ",\"provider\":" + quoted(f.provider) + "}";
           });
    out += ",\"missing_versions\":" + array(r.versions.missing, [](const MissingVersion& m) {
               return "{\"version\":" + quoted(m.version) + ",\"file\":" + quoted(m.file) +
                      ",\"highest_provided\":" + orNull(m.highestProvided) + "}";
           });
    out += ",\"entry_points\":" + array(r.entryPoints, [](const EntryPoint& e) {
               return "{\"name\":" + quoted(e.name) + ",\"required\":" + boolean(e.required) +
                      ",\"present\":" + boolean(e.present) + "}";
           });
    out += ",\"load\":{\"tried\":" + std::string(boolean(r.loadTried));
    if (r.loadTried) {
        // haveVersion decides null here, not an empty cdmVersion, so an empty version string the
        // CDM reported still appears as "".
        out += ",\"cdm_version\":" +
               (r.probe.haveVersion ? quoted(r.probe.cdmVersion) : std::string("null"));
        out += ",\"interfaces\":" + array(r.probe.interfaces, [](const InterfaceAnswer& a) {
                   return "{\"version\":" + std::to_string(a.version) +
                          ",\"accepted\":" + boolean(a.accepted) + "}";
               });
        out += ",\"failure\":" + orNull(r.probe.failure);
    } else {
        // The load object holds either the probe's results or the reason it was not run, never
        // both.
        out += ",\"not_tried_because\":" + orNull(r.loadNotTriedBecause);
    }
    out += "}";
    out += ",\"problems\":" + array(r.problems, [](const std::string& p) { return quoted(p); });
    out += ",\"notes\":" + array(r.notes, [](const std::string& n) { return quoted(n); });
    // An interfaceVersion of 0 means none and is written as null.
    out += ",\"interface\":" +
           (r.interfaceVersion ? std::to_string(r.interfaceVersion) : std::string("null"));
    out += ",\"loads\":" + std::string(boolean(r.loads()));
    out += ",\"verdict\":" + quoted(r.verdict());
    // The trailing newline makes the output end as a complete line.
    return out + "}\n";
}

}  // namespace checkcdm
