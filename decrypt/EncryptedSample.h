#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/RegionView.h"
#include "cdm/ContentDecryptionModule.h"
#include "protocol/Bytes.h"
#include "protocol/SampleEncryption.h"
#include "protocol/SampleFields.h"

// One encrypted sample as a request names it: where it lies in a shared-memory
// region, its IV and pts, and how it splits into clear and encrypted runs.
// Only make() builds one, and it is the one place where a sample is checked:
// holding a sample means its bytes lie inside the region.
//
//   region  |<-- offset -->|<--------------- size --------------->|        |
//   runs                   | clear | cipher | clear | cipher | ...
//
// The runs are checked too, with 64-bit sums (size_t is 32 bits on the
// device), but a table that fails does not stop the sample from being made:
// the video path still rewrites a frame whose table is wrong before it drops
// it, so the verdict travels with the sample.
class EncryptedSample {
public:
    // How the runs must cover the sample.
    enum class Coverage {
        // Exactly: the runs add up to the size. No entries: all of it encrypted.
        kWhole,
        // At most the size, the rest being clear. No entries: all of it clear.
        kPrefix,
    };

    // Nothing when the sample does not lie inside the region. Without an
    // encryption, the sample is 'cenc' under the caller's default key id.
    static std::optional<EncryptedSample> make(RegionView region,
                                               uint64_t offset,
                                               wire::SampleFields&& fields,
                                               Coverage coverage,
                                               wire::SampleEncryption&& encryption = {});

    uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }
    int64_t pts() const { return pts_; }
    // At least 16 bytes.
    const Bytes& iv() const { return iv_; }
    // The runs the CDM walks over the sample, never empty; null when the table
    // does not describe the sample (shorter than its count, or adding up wrong).
    const std::vector<cdm::SubsampleEntry>* subsamples() const {
        return runsValid_ ? &runs_ : nullptr;
    }
    cdm::EncryptionScheme scheme() const;
    // Fills in how the sample is protected: scheme, key id (its own, or
    // defaultKeyId, which must outlive the input), IV and pattern. A clear
    // sample gets neither key id nor IV, so the CDM needs no key for it.
    void describe(cdm::InputBuffer_2& input, const Bytes& defaultKeyId) const;

private:
    EncryptedSample() = default;

    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    int64_t pts_ = 0;
    Bytes iv_;
    wire::SampleEncryption encryption_;
    std::vector<cdm::SubsampleEntry> runs_;
    bool runsValid_ = false;
};
