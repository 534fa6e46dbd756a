#include "decrypt/EncryptedSample.h"

#include <utility>

namespace {

// No table (one run over the whole sample), or a row for each subsample the
// count names, adding up as the coverage asks.
bool runsCover(const std::vector<wire::SubsampleEntry>& entries,
               uint16_t count,
               uint32_t size,
               EncryptedSample::Coverage coverage) {
    if (count == 0) {
        return true;
    }
    if (entries.size() < count) {
        return false;
    }
    // At most 65,535 rows of two u32 each: the sum cannot overflow 64 bits.
    uint64_t total = 0;
    for (uint16_t i = 0; i < count; ++i) {
        total += uint64_t{entries[i].clearBytes} + entries[i].cryptoBytes;
    }
    return coverage == EncryptedSample::Coverage::kWhole ? total == size : total <= size;
}

}  // namespace

std::optional<EncryptedSample> EncryptedSample::make(RegionView region,
                                                     uint64_t offset,
                                                     wire::SampleFields&& fields,
                                                     Coverage coverage) {
    // The CDM reads and writes the whole sample where it lies.
    if (!region.contains(offset, fields.size)) {
        return std::nullopt;
    }
    EncryptedSample sample;
    sample.data_ = region.data + offset;
    sample.size_ = fields.size;
    // Sent as u64, handed on as the signed value it stands for.
    sample.pts_ = static_cast<int64_t>(fields.pts);
    sample.iv_ = std::move(fields.iv);
    const uint16_t count = fields.subsampleCount;
    sample.runsValid_ = runsCover(fields.subsamples, count, fields.size, coverage);
    if (!sample.runsValid_) {
        return sample;
    }
    if (count == 0) {
        sample.runs_.push_back(coverage == Coverage::kWhole ? cdm::SubsampleEntry{0, fields.size}
                                                            : cdm::SubsampleEntry{fields.size, 0});
        return sample;
    }
    sample.runs_.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        sample.runs_.push_back({fields.subsamples[i].clearBytes, fields.subsamples[i].cryptoBytes});
    }
    return sample;
}
