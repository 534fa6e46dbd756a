#include "clearkeycdm/DebugLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void debugLog(const char* format, ...) {
    const char* setting = std::getenv("CLEARKEY_CDM_DEBUG");
    if (!setting || std::strcmp(setting, "1") != 0) {
        return;
    }
    // Formatted first and written in one call, so lines from threads stay whole.
    char line[512];
    size_t used = static_cast<size_t>(std::snprintf(line, sizeof(line), "clearkeycdm: "));
    const size_t room = sizeof(line) - used - 1;  // one byte kept for the newline
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line + used, room, format, args);
    va_end(args);
    if (n > 0) {
        used += std::min(static_cast<size_t>(n), room - 1);
    }
    line[used++] = '\n';
    std::fwrite(line, 1, used, stderr);
}
