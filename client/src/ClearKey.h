#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What a client of a W3C Clear Key CDM (such as the development CDM) sends
// and reads: init data naming a key id, license requests and licenses.
namespace widevine::clearkey {

using Bytes = std::vector<uint8_t>;

// Bare Widevine PSSH data: the key id as field 2 of the protobuf.
Bytes widevineInitData(const Bytes& keyId);

// A JSON Web Key set of (key id, key) pairs.
std::string license(const std::vector<std::pair<Bytes, Bytes>>& keys);

// The key ids of a license request ({"kids": [...], ...}); nullopt when the
// message is not one.
std::optional<std::vector<Bytes>> requestedKeyIds(const std::string& request);

}  // namespace widevine::clearkey
