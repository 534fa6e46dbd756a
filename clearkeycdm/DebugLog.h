#pragma once

// Diagnostics for whoever debugs the development CDM: written to standard
// error only when CLEARKEY_CDM_DEBUG=1, never to standard output (the host's
// output is the daemon's own log). One line per call, newline added.
void debugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
