/*
 * Runs one key's license round and wraps a fetcher for renewals. licenseKey takes the challenge
 * from initDecrypter, passes it to the fetcher, hands the answer to license(), then confirms with
 * checkKeys that the key is usable; each failure carries the step that failed as a prefix.
 */
#include "LicenseFetcher.h"

namespace widevine {

Result<> licenseKey(WidevineClient& client,
                    const std::vector<uint8_t>& kid,
                    const std::vector<uint8_t>& pssh,
                    const LicenseFetcher& fetch) {
    Result<std::vector<uint8_t>> challenge = client.initDecrypter(kid, pssh);
    if (!challenge.ok()) {
        return challenge.failure("no decrypter: ");
    }
    Result<std::vector<uint8_t>> license = fetch(challenge.value());
    if (!license.ok()) {
        return license.failure("no license: ");
    }
    if (Result<> taken = client.license(kid, license.value()); !taken.ok()) {
        return taken.failure("the license was not taken: ");
    }
    Result<std::vector<KeyStatus>> keys = client.checkKeys({kid});
    if (!keys.ok()) {
        return keys.failure("the key could not be checked: ");
    }
    // An empty status list counts as unusable, the same as a first entry that is not usable.
    if (keys.value().empty() || !keys.value().front().usable) {
        return {ClientError::kRefused, "the key is not usable after the license"};
    }
    return Unit{};
}

MessageHandler renewingWith(LicenseFetcher fetch, std::function<void(const std::string&)> failed) {
    // Renewal and request messages are answered with the fetched license; any other type goes
    // unanswered.
    return [fetch = std::move(fetch), failed = std::move(failed)](
               const SessionMessage& message) -> std::optional<std::vector<uint8_t>> {
        // Releases and individualization have no place in a temporary session.
        if (message.type != SessionMessage::kRenewal && message.type != SessionMessage::kRequest) {
            return std::nullopt;
        }
        Result<std::vector<uint8_t>> answer = fetch(message.body);
        // A failed fetch is reported to `failed` when one is given, and the message gets no
        // answer.
        if (!answer.ok()) {
            if (failed) {
                failed(answer.message());
            }
            return std::nullopt;
        }
        return std::move(answer.value());
    };
}

}  // namespace widevine
