/*
 * Renders a Report as plain labelled lines in the order the checker gathers facts: the file and
 * the candidates skipped for it, ELF identity, needed libraries, symbol versions, exports, the
 * load probe and notes. The verdict line comes last and carries the first problem, so only the
 * later problems are listed, as "also" lines.
 */
#include <cstdio>

#include "tools/check-cdm/Report.h"

namespace checkcdm {

namespace {

// Always eight zero-padded hex digits, so 1024 becomes 0x00000400.
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", value);
    return text;
}

}  // namespace

std::string textReport(const Report& r) {
    std::string out;
    // Each call appends the text and a newline to out.
    auto line = [&out](const std::string& text) { out += text + "\n"; };

    // An empty path means the search found nothing, and then there is no file line.
    if (!r.path.empty()) {
        line("file: " + r.path + (r.chosenBecause.empty() ? "" : " (" + r.chosenBecause + ")"));
    }
    for (const SkippedFile& s : r.skippedCandidates) {
        line("skipped: " + s.path + " (" + s.reason + ")");
    }
    if (r.isElf) {
        line("elf: " + r.elf + "; this host: " + r.host);
        // floatAbi is set only for ARM, so other machines get no float abi line.
        if (!r.floatAbi.empty()) {
            line("float abi: " + r.floatAbi + ", EABI " + std::to_string(r.eabiVersion) +
                 " (e_flags " + hex(r.flags) + ")");
        }
    }
    for (const NeededLibrary& n : r.needed) {
        line("needs: " + n.name + " => " +
             (n.path.empty() ? "not found" : n.path + " (via " + n.source + ")"));
        // Other machines' multiarch directories are in ld.so.conf too, but
        // ld.so.cache keeps their files apart: only worth a word when
        // nothing usable was found.
        if (n.path.empty()) {
            for (const SkippedFile& s : n.skipped) {
                line("  skipped: " + s.path + " (" + s.reason + ")");
            }
        }
    }
    for (const FamilySummary& f : r.versions.families) {
        line("versions: " + f.needed + " needed, " +
             (f.provided.empty() ? "no " + f.provider + " found"
                                 : f.provided + " here (" + f.provider + ")"));
    }
    for (const MissingVersion& m : r.versions.missing) {
        line("versions: missing " + m.version + " from " + m.file);
    }
    for (const EntryPoint& e : r.entryPoints) {
        line("exports: " + e.name + " " + (e.present ? "yes" : "no") +
             (e.required ? "" : " (optional)"));
    }
    // Load lines appear only for an ELF file whose entry points were checked.
    if (r.isElf && !r.entryPoints.empty()) {
        if (!r.loadTried) {
            line("load: not tried (" + r.loadNotTriedBecause + ")");
        } else {
            if (r.probe.haveVersion) {
                line("cdm version: " + r.probe.cdmVersion);
            }
            for (const InterfaceAnswer& a : r.probe.interfaces) {
                line("interface " + std::to_string(a.version) + ": " +
                     (a.accepted ? "accepted" : "refused"));
            }
        }
    }
    for (const std::string& note : r.notes) {
        line("note: " + note);
    }
    // Starts at 1 because problems[0] already appears in the verdict line.
    for (size_t i = 1; i < r.problems.size(); ++i) {
        line("also: " + r.problems[i]);
    }
    line("verdict: " + r.verdict());
    return out;
}

}  // namespace checkcdm
