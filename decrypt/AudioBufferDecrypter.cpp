/*
 * Looks up the decrypter for a default key id through the context slot, and decrypts one sample in
 * place in the audio buffer region. Each failure is turned into an empty result and a wire status.
 */
#include "decrypt/AudioBufferDecrypter.h"

#include <utility>

#include "base/Log.h"
#include "decrypt/EncryptedSample.h"
#include "decrypt/SampleProtection.h"
#include "decrypt/WidevineDecrypter.h"

AudioBufferDecrypter::AudioBufferDecrypter(const ContextSlot& contexts, RegionView audioBuffer)
    : contexts_(contexts), audioBuffer_(audioBuffer) {}

WidevineDecrypter* AudioBufferDecrypter::find(const Bytes& defaultKid) const {
    WidevineDecrypter* decrypter = contexts_.findDecrypter(defaultKid);
    if (decrypter == nullptr) {
        logging::err("Error while finding decrypter to decrypt raw data");
    }
    return decrypter;
}

AudioBufferDecrypter::Outcome AudioBufferDecrypter::decrypt(
    WidevineDecrypter& decrypter,
    uint64_t offset,
    wire::SampleFields&& fields,
    wire::SampleEncryption&& encryption) const {
    // Taken before the fields are moved into make(), which consumes them.
    const wire::SampleResult result{fields.size, fields.pts};
    // kWhole means the runs must add up to the size exactly, and a sample without a table counts
    // as fully encrypted.
    const std::optional<EncryptedSample> sample =
        EncryptedSample::make(audioBuffer_, offset, std::move(fields),
                              EncryptedSample::Coverage::kWhole, std::move(encryption));
    // A sample outside the region skips the scheme check and fails below as kDecryptError.
    if (sample && schemeRefused(decrypter.adapter(), *sample)) {
        return {std::nullopt, wire::CdmStatus::kSchemeRefused};
    }
    const cdm::Status status = sample ? decrypter.decrypt(*sample) : cdm::kDecryptError;
    if (status != cdm::kSuccess) {
        logging::err("Error while decrypting!");
        return {std::nullopt, wire::cdmStatusOf(status)};
    }
    return {result, wire::CdmStatus::kSuccess};
}
