/*
 * Answers license requests locally, from the keys given at construction. fetch parses the
 * challenge as a Clear Key request and looks up every requested key id in the map. It then builds
 * a Clear Key JSON license from the matching id-and-key pairs. A challenge that is not a Clear Key
 * request, or any key id without a key, fails the whole fetch with no partial license.
 */
#include "client/ClearKey.h"
#include "common/Hex.h"
#include "tools/wvclient/LicenseSource.h"

namespace wvclient {

namespace {

class KeyListSource : public LicenseSource {
public:
    explicit KeyListSource(std::map<Bytes, Bytes> keys) : keys_(std::move(keys)) {}

    bool fetch(const Bytes& challenge, Bytes& license, std::string& problem) override {
        std::optional<std::vector<Bytes>> kids =
            widevine::clearkey::requestedKeyIds(std::string(challenge.begin(), challenge.end()));
        if (!kids) {
            problem = "the license challenge is not a Clear Key request; use --license-url";
            return false;
        }
        std::vector<std::pair<Bytes, Bytes>> granted;
        for (const Bytes& kid : *kids) {
            auto key = keys_.find(kid);
            // One unknown key id fails the request even when the others are known. The message
            // names the first unmatched id in request order.
            if (key == keys_.end()) {
                problem = "no --key given for key id " + widevine::toHex(kid);
                return false;
            }
            granted.emplace_back(kid, key->second);
        }
        const std::string json = widevine::clearkey::license(granted);
        // The bytes of the JSON text are the license as handed to the caller.
        license.assign(json.begin(), json.end());
        return true;
    }

private:
    std::map<Bytes, Bytes> keys_;
};

}  // namespace

std::unique_ptr<LicenseSource> makeKeyListSource(std::map<Bytes, Bytes> keys) {
    return std::make_unique<KeyListSource>(std::move(keys));
}

}  // namespace wvclient
