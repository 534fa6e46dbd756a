#pragma once

#include <cstdint>
#include <optional>

#include "base/RegionView.h"
#include "decrypt/ContextSlot.h"
#include "protocol/Bytes.h"
#include "protocol/CdmStatus.h"
#include "protocol/SampleEncryption.h"
#include "protocol/SampleFields.h"
#include "protocol/SampleResult.h"

class WidevineDecrypter;

// Decrypts samples in place where they lie in the audio buffer region, with
// the decrypter of their default key id: what DecryptSample and
// DecryptRawData share.
class AudioBufferDecrypter {
public:
    AudioBufferDecrypter(const ContextSlot& contexts, RegionView audioBuffer);

    // None, and a log line, when no decrypter has this default key id.
    WidevineDecrypter* find(const Bytes& defaultKid) const;

    struct Outcome {
        // The size and pts to answer with; none, and a log line, when the
        // sample does not lie in the region, its table does not describe it,
        // its scheme cannot be passed on, or the CDM refuses it.
        std::optional<wire::SampleResult> result;
        wire::CdmStatus why = wire::CdmStatus::kSuccess;
    };
    Outcome decrypt(WidevineDecrypter& decrypter,
                    uint64_t offset,
                    wire::SampleFields&& fields,
                    wire::SampleEncryption&& encryption) const;

private:
    const ContextSlot& contexts_;
    RegionView audioBuffer_;
};
