#pragma once

#include <cstdint>

#include "cdm/ContentDecryptionModule.h"

// What CreateCdmInstance does: checks the key system and the interface
// version (and CLEARKEY_CDM_VERSIONS), gets the host of that version and
// builds the instance. Returns the ContentDecryptionModule_N sub-object, or
// null. Each request is traced, accepted or not.
void* createCdmInstance(int version,
                        const char* keySystem,
                        uint32_t keySystemSize,
                        GetCdmHostFunc getHost,
                        void* userData);

// Writes one trace line naming an entry point with no arguments.
void traceEntryPoint(const char* name);
