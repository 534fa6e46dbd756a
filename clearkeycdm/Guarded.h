#pragma once

#include "cdm/ContentDecryptionModule.h"
#include "clearkeycdm/DebugLog.h"

// Every call the host makes runs inside one of these: nothing may unwind into
// the host, so whatever escapes (in practice, out of memory) ends here.

template <typename Call>
void guarded(Call&& call) noexcept {
    try {
        call();
    } catch (...) {
        debugLog("a call from the host failed (out of memory?)");
    }
}

template <typename Call>
cdm::Status guardedStatus(cdm::Status failure, Call&& call) noexcept {
    try {
        return call();
    } catch (...) {
        debugLog("a call from the host failed (out of memory?)");
        return failure;
    }
}
