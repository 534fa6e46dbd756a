#pragma once

#include <string>
#include <thread>

namespace media {

// Opens the CDM library on a thread of its own while the daemon waits for
// its client, so that InitCdm finds it loaded: the loader's work (the
// library's dependencies and relocations, tens of milliseconds for a large
// one) then leaves the path to the first picture. InitCdm's own open takes
// the same handle, or waits inside the loader for this one to finish. The
// library is opened as the adapter opens it and stays loaded, as it would
// after InitCdm; the CDM's module initialisation still happens at InitCdm.
class CdmPreload {
public:
    explicit CdmPreload(const std::string& library);
    // Waits for the open to end.
    ~CdmPreload();
    CdmPreload(const CdmPreload&) = delete;
    CdmPreload& operator=(const CdmPreload&) = delete;

private:
    std::thread thread_;
};

}  // namespace media
