#include "clearkeycdm/SubsampleLayout.h"

std::optional<SubsampleLayout> SubsampleLayout::check(const cdm::SubsampleEntry* entries,
                                                      uint32_t count,
                                                      uint32_t dataSize) {
    if (count == 0) {
        return SubsampleLayout(nullptr, 0, dataSize);
    }
    if (!entries) {
        return std::nullopt;
    }
    // 64-bit sums: two 32-bit fields already overflow 32 bits. Stopping as
    // soon as the total passes the data size also keeps the sum in range.
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        total += uint64_t{entries[i].clear_bytes} + entries[i].cipher_bytes;
        if (total > dataSize) {
            return std::nullopt;
        }
    }
    if (total != dataSize) {
        return std::nullopt;
    }
    return SubsampleLayout(entries, count, dataSize);
}
