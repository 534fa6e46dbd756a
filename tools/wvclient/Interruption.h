#pragma once

namespace wvclient {

// SIGINT, SIGTERM and SIGHUP end playback at the next sample instead of at
// once, so that the run ends as a failed one does, its temporary outputs removed.
void catchInterruptions();

// The signal that asked playback to end, or 0.
int interruption();

// Ends the process by the signal that interrupted it, once all is cleaned up,
// so that a shell sees it killed by that signal.
[[noreturn]] void dieOfInterruption();

}  // namespace wvclient
