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
                                                     Coverage coverage,
                                                     wire::SampleEncryption&& encryption) {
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
    sample.encryption_ = std::move(encryption);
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

cdm::EncryptionScheme EncryptedSample::scheme() const {
    switch (encryption_.scheme) {
        case wire::SampleEncryption::Scheme::kClear:
            return cdm::EncryptionScheme::kUnencrypted;
        case wire::SampleEncryption::Scheme::kCbcs:
            return cdm::EncryptionScheme::kCbcs;
        case wire::SampleEncryption::Scheme::kCenc:
            break;
    }
    return cdm::EncryptionScheme::kCenc;
}

void EncryptedSample::describe(cdm::InputBuffer_2& input, const Bytes& defaultKeyId) const {
    input.encryption_scheme = scheme();
    if (input.encryption_scheme == cdm::EncryptionScheme::kUnencrypted) {
        input.key_id = nullptr;
        input.key_id_size = 0;
        input.iv = nullptr;
        input.iv_size = 0;
        input.pattern = {0, 0};
        return;
    }
    // The key id goes with its own length: one shorter than 16 bytes must not be overread.
    const Bytes& keyId = encryption_.keyId.empty() ? defaultKeyId : encryption_.keyId;
    input.key_id = keyId.data();
    input.key_id_size = static_cast<uint32_t>(keyId.size());
    input.iv = iv_.data();
    input.iv_size = static_cast<uint32_t>(iv_.size());
    input.pattern = {encryption_.cryptBlocks, encryption_.skipBlocks};
}
