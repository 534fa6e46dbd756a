#pragma once

#include <cstdint>
#include <vector>

// Every binary field (key ids, PSSH data, licenses, IVs) is an owned byte vector.
using Bytes = std::vector<uint8_t>;
