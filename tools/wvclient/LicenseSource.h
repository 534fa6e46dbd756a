#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wvclient {

using Bytes = std::vector<uint8_t>;

// Turns the CDM's license challenge into a license.
class LicenseSource {
public:
    virtual ~LicenseSource() = default;
    // False with `problem` set when there is no license.
    virtual bool fetch(const Bytes& challenge, Bytes& license, std::string& problem) = 0;
};

// Answers a Clear Key request from keys given on the command line.
std::unique_ptr<LicenseSource> makeKeyListSource(std::map<Bytes, Bytes> keys);
// POSTs the challenge to a license server; the response body is the license.
std::unique_ptr<LicenseSource> makeHttpSource(std::string url);

}  // namespace wvclient
