#pragma once

#include <cstdint>

// The daemon's side of one command: it gets the request decoded, and runs to
// completion, reply included, before the next request is read.
template <typename Request>
class RequestHandler {
public:
    virtual ~RequestHandler() = default;

    virtual void handle(uint16_t requestId, Request& request) = 0;
};
