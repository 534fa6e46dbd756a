#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "base/ClientFeatures.h"
#include "cdm/CdmAdapter.h"
#include "decrypt/EncryptedSample.h"
#include "protocol/SampleEncryption.h"

// How a request's samples are protected, as the daemon takes it: from the
// request's SampleEncryptions for a client that agreed on them, else every
// sample 'cenc' under the default key id, whatever else the request holds.
// None, and a log line, when the client sent a list that is broken or does
// not have one entry per sample.
std::optional<std::vector<wire::SampleEncryption>> sampleProtection(
    wire::SampleEncryptions&& encryptions,
    size_t sampleCount,
    const ClientFeatures& features);

// True, with a log line, when the CDM's interface cannot be told the
// sample's scheme: versions 8 and 9 would read a 'cbcs' sample as 'cenc'.
bool schemeRefused(const media::CdmAdapter& adapter, const EncryptedSample& sample);
