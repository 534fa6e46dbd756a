#pragma once

#include <cstdint>
#include <optional>

#include "cdm/ContentDecryptionModule.h"

// How a sample splits into clear and encrypted runs. Only check() makes one,
// so holding a layout means the runs cover the sample exactly and every
// (offset, length) walked from it lies inside the sample.
//
//   | clear | cipher | clear | cipher | ...    subsample entries, in order
//   |<---------------- data size ---------------->|
//
// No entries means the whole sample is one cipher run.
class SubsampleLayout {
public:
    static std::optional<SubsampleLayout> check(const cdm::SubsampleEntry* entries,
                                                uint32_t count,
                                                uint32_t dataSize);

    uint32_t count() const { return entries_ ? count_ : 1; }
    cdm::SubsampleEntry entry(uint32_t index) const {
        return entries_ ? entries_[index] : cdm::SubsampleEntry{0, dataSize_};
    }

private:
    SubsampleLayout(const cdm::SubsampleEntry* entries, uint32_t count, uint32_t dataSize)
        : entries_(entries), count_(count), dataSize_(dataSize) {}

    const cdm::SubsampleEntry* entries_;  // borrowed; null for the whole-sample case
    uint32_t count_;
    uint32_t dataSize_;
};
