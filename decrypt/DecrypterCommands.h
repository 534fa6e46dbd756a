/*
 * Declares free handlers for InitDecrypter, License and CheckKeys that work on the daemon
 * directly. License sends no reply, and a repeated InitDecrypter for the same key is not answered.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "daemon/CommandHandlers.h"

class WidevineDaemon;

// InitDecrypter, License and CheckKeys.
void handleInitDecrypter(WidevineDaemon& daemon,
                         uint16_t requestId,
                         const Bytes& defaultKid,
                         const Bytes& pssh);
void handleLicense(WidevineDaemon& daemon,
                   uint16_t requestId,
                   const Bytes& defaultKid,
                   const Bytes& license);
void handleCheckKeys(WidevineDaemon& daemon, uint16_t requestId, const std::vector<Bytes>& keyIds);
