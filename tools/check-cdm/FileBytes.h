#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace checkcdm {

// Real CDM libraries are 10 to 30 MB; anything past this is not one, and
// reading it whole would only exhaust a small device's memory.
constexpr uint64_t kMaxLibraryBytes = 256u << 20;

// The first at most maxBytes bytes of a regular file; nullopt with *error
// (strerror text) when it cannot be opened or read, or is not a regular
// file. *tooLarge is set when the file is longer than maxBytes.
std::optional<std::vector<uint8_t>> readFileBytes(const std::string& path,
                                                  uint64_t maxBytes,
                                                  std::string* error,
                                                  bool* tooLarge = nullptr);

}  // namespace checkcdm
