#include "cdm/CdmPreload.h"

#include <dlfcn.h>

namespace media {

CdmPreload::CdmPreload(const std::string& library)
    : thread_([library] {
          // Never closed: a failure is InitCdm's to meet and report.
          ::dlopen(library.c_str(), RTLD_LAZY);
      }) {}

CdmPreload::~CdmPreload() {
    thread_.join();
}

}  // namespace media
