#include "decrypt/SampleProtection.h"

#include <utility>

#include "base/Log.h"

std::optional<std::vector<wire::SampleEncryption>> sampleProtection(
    wire::SampleEncryptions&& encryptions,
    size_t sampleCount,
    const ClientFeatures& features) {
    if (!features.takesSampleEncryption() || (encryptions.samples.empty() && !encryptions.broken)) {
        return std::vector<wire::SampleEncryption>(sampleCount);
    }
    if (encryptions.broken || encryptions.samples.size() != sampleCount) {
        logging::err("Sample encryption refused: ", encryptions.samples.size(), " entries for ",
                     sampleCount, " samples",
                     encryptions.broken ? ", cut short or with an unknown scheme" : "");
        return std::nullopt;
    }
    return std::move(encryptions.samples);
}

bool schemeRefused(const media::CdmAdapter& adapter, const EncryptedSample& sample) {
    if (adapter.takesScheme(sample.scheme())) {
        return false;
    }
    logging::err("Sample refused: the CDM's interface ", adapter.interfaceVersion(),
                 " cannot take 'cbcs'");
    return true;
}
