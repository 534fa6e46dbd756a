#pragma once

#include <array>

#include "cdm/ContentDecryptionModule.h"

namespace cdm {

template <typename... Interfaces>
struct InterfaceList {};

// The interface versions the host asks CreateCdmInstance for; the first the
// library accepts is kept. Newest first, but 11 last: every CDM that still
// takes 10 gets 10, as it always has. The CDM checker reads the same list,
// so that what it predicts is what the daemon does.
using InterfaceTryOrder = InterfaceList<ContentDecryptionModule_10,
                                        ContentDecryptionModule_9,
                                        ContentDecryptionModule_8,
                                        ContentDecryptionModule_11>;

template <typename... Interfaces>
constexpr std::array<int, sizeof...(Interfaces)> versionsOf(InterfaceList<Interfaces...>) {
    return {Interfaces::kVersion...};
}

}  // namespace cdm
