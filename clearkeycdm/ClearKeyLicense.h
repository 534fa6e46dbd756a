#pragma once

#include <optional>
#include <string>
#include <vector>

#include "clearkeycdm/ByteView.h"
#include "clearkeycdm/ContentKey.h"
#include "protocol/Bytes.h"

// The W3C Clear Key message formats (EME, "Clear Key"): the license request
// the CDM sends (and our renewal request, in its shape), the JSON Web Key set license it gets back,
// and the key id init data ("keyids").

// Larger documents, or more keys (key ids) in one, are refused; real ones are
// a few hundred bytes with a handful of keys.
constexpr size_t kMaxLicenseSize = 64 * 1024;
constexpr size_t kMaxLicenseKeys = 64;
// Real documents nest three deep; deeper nesting is refused, so that hostile
// input cannot build a deep tree.
constexpr int kMaxJsonDepth = 16;

// {"kids":["<base64url>",...],"type":"temporary"}
std::string buildLicenseRequest(const std::vector<Bytes>& keyIds);

// {"kids":["<base64url>",...],"type":"renewal"}: the same shape, so that a
// Clear Key server answers it with a license for the keys named, which is
// what the CDM takes as the renewal response.
std::string buildRenewalRequest(const std::vector<Bytes>& keyIds);

// {"keys":[{"kty":"oct","kid":"<base64url>","k":"<base64url>"},...]} with
// optional "type" and any other members ignored. Every key must be
// well-formed, else the whole license is refused.
std::optional<std::vector<ContentKey>> parseLicense(ByteView json);

// {"kids":["<base64url>",...]}: the unique key ids in the order first seen;
// refused when any entry is malformed.
std::optional<std::vector<Bytes>> parseKeyIdsInitData(ByteView json);
