// The library's exported C functions. Only these are visible outside the
// library (-fvisibility=hidden and clearkeycdm.map).

#include "cdm/ContentDecryptionModule.h"
#include "clearkeycdm/CdmFactory.h"
#include "clearkeycdm/Guarded.h"

namespace {

constexpr char kVersion[] = "clearkey-dev-1.0";

}  // namespace

extern "C" {

// Besides the published InitializeCdmModule_4, so that both the host's first
// lookup and its fallback can be tested. Nothing global is set up or torn
// down: instances are self-contained, so an instance may outlive
// DeinitializeCdmModule (a host may create the next one before it destroys
// the last).
CDM_EXPORT void InitializeCdmModule() {
    guarded([] { traceEntryPoint("InitializeCdmModule"); });
}

CDM_EXPORT void InitializeCdmModule_4() {
    guarded([] { traceEntryPoint("InitializeCdmModule_4"); });
}

CDM_EXPORT void DeinitializeCdmModule() {
    guarded([] { traceEntryPoint("DeinitializeCdmModule"); });
}

CDM_EXPORT void* CreateCdmInstance(int cdm_interface_version,
                                   const char* key_system,
                                   uint32_t key_system_size,
                                   GetCdmHostFunc get_cdm_host_func,
                                   void* user_data) {
    void* instance = nullptr;
    guarded([&] {
        instance = createCdmInstance(cdm_interface_version, key_system, key_system_size,
                                     get_cdm_host_func, user_data);
    });
    return instance;
}

CDM_EXPORT const char* GetCdmVersion() {
    guarded([] { traceEntryPoint("GetCdmVersion"); });
    return kVersion;
}

}  // extern "C"
