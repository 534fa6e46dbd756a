// The development CDM's parsers of what arrives from outside: 'cenc' init
// data (PSSH boxes), the JSON Web Key set license, and "keyids" init data.
// The first byte picks the parser; the rest is its input, in a buffer of
// exactly its size.

#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include "clearkeycdm/ClearKeyLicense.h"
#include "clearkeycdm/PsshParser.h"

namespace {

void pssh(ByteView input) {
    const std::vector<Bytes> ids = parsePsshKeyIds(input);
    if (ids.size() > kMaxInitDataKeyIds ||
        std::set<Bytes>(ids.begin(), ids.end()).size() != ids.size()) {
        std::abort();  // capped and unique, as promised
    }
}

void license(ByteView input) {
    const std::optional<std::vector<ContentKey>> keys = parseLicense(input);
    if (keys && keys->size() > kMaxLicenseKeys) {
        std::abort();
    }
}

void keyIds(ByteView input) {
    const std::optional<std::vector<Bytes>> ids = parseKeyIdsInitData(input);
    if (!ids) {
        return;
    }
    // The license request names the same ids, and reads back as init data.
    const std::string request = buildLicenseRequest(*ids);
    const std::optional<std::vector<Bytes>> again = parseKeyIdsInitData(
        ByteView{reinterpret_cast<const uint8_t*>(request.data()), request.size()});
    if (!again || *again != *ids) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const ByteView input{size > 1 ? data + 1 : nullptr, size - 1};
    switch (data[0] % 3) {
        case 0:
            pssh(input);
            break;
        case 1:
            license(input);
            break;
        default:
            keyIds(input);
            break;
    }
    return 0;
}
