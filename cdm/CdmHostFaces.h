#pragma once

#include <tuple>

#include "cdm/CdmHostFace.h"

namespace media {

// The adapter's host faces, one per host version a CDM may ask for, and the
// lookup by version number that GetCdmHost answers with.
template <typename Adapter, typename... Hosts>
class CdmHostFaces {
public:
    explicit CdmHostFaces(Adapter& adapter) : faces_(adapterFor<Hosts>(adapter)...) {}

    template <typename Host>
    Host* get() {
        return &std::get<CdmHostFace<Host, Adapter>>(faces_);
    }

    // The face of `version`, converted to its exact cdm::Host_N* before it
    // becomes void*: the CDM reads the pointer as that interface. Null for a
    // version without a face.
    void* find(int version) {
        void* face = nullptr;
        ((face = Hosts::kVersion == version ? static_cast<void*>(get<Hosts>()) : face), ...);
        return face;
    }

private:
    // One constructor argument per face.
    template <typename Host>
    static Adapter& adapterFor(Adapter& adapter) {
        return adapter;
    }

    std::tuple<CdmHostFace<Hosts, Adapter>...> faces_;
};

}  // namespace media
