/*
 * Tracks CDM calls in progress, each packed with its deadline into one atomic word per slot, where
 * zero marks a free slot. open claims a free slot by compare-exchange and close zeroes it again;
 * scan and inProgress read every slot without locking.
 */
#include "cdm/CdmCallSlots.h"

#include <algorithm>

namespace media {

namespace {

// The low 8 bits hold the call, the rest the deadline: call 3 with deadline 1000 packs as (1000 <<
// 8) | 3 = 256003.
constexpr uint64_t kCallBits = 8;
constexpr uint64_t kCallMask = (uint64_t{1} << kCallBits) - 1;

CdmCall callOf(uint64_t word) {
    return static_cast<CdmCall>(word & kCallMask);
}

uint64_t deadlineOf(uint64_t word) {
    return word >> kCallBits;
}

}  // namespace

size_t CdmCallSlots::open(CdmCall call, uint64_t deadlineUs) {
    // Clamping keeps the shifted deadline inside 64 bits.
    const uint64_t word =
        (std::min(deadlineUs, kLatestDeadline) << kCallBits) | static_cast<uint64_t>(call);
    for (size_t slot = 0; slot < kSlots; ++slot) {
        uint64_t free = 0;
        // The relaxed load skips occupied slots cheaply; the exchange lets only one opener claim a
        // free slot.
        if (words_[slot].load(std::memory_order_relaxed) == 0 &&
            words_[slot].compare_exchange_strong(free, word)) {
            return slot;
        }
    }
    return kNoSlot;
}

void CdmCallSlots::close(size_t slot) {
    // kNoSlot falls outside this range, so closing an unwatched call does nothing.
    if (slot < kSlots) {
        words_[slot].store(0);
    }
}

CdmCallSlots::Scan CdmCallSlots::scan(uint64_t nowUs) const {
    Scan result;
    for (const std::atomic<uint64_t>& slot : words_) {
        const uint64_t word = slot.load();
        if (word == 0) {
            continue;
        }
        const uint64_t deadline = deadlineOf(word);
        result.earliest = std::min(result.earliest, deadline);
        // Among overdue calls the earliest deadline wins; on a tie the lower slot stays.
        if (deadline <= nowUs &&
            (result.overdue == CdmCall::kNone || deadline < result.overdueDeadline)) {
            result.overdue = callOf(word);
            result.overdueDeadline = deadline;
        }
    }
    return result;
}

size_t CdmCallSlots::inProgress(CdmCall* calls, size_t capacity) const {
    size_t count = 0;
    for (const std::atomic<uint64_t>& slot : words_) {
        const uint64_t word = slot.load();
        // Calls beyond capacity are dropped, so the count never exceeds capacity.
        if (word != 0 && count < capacity) {
            calls[count++] = callOf(word);
        }
    }
    return count;
}

}  // namespace media
