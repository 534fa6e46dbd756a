/*
 * Records up to four regions or socket paths in fixed buffers, so removeAll can later unlink them
 * without allocating.
 */
#include "daemon/DaemonNames.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

void DaemonNames::addRegion(const std::string& name) {
    add(name, true);
}

void DaemonNames::addSocketPath(const std::string& path) {
    add(path, false);
}

void DaemonNames::add(const std::string& text, bool region) {
    // Drops the name without any error: empty text, text over 108 characters, or a fifth name. A
    // name of exactly 108 characters is kept.
    if (text.empty() || text.size() > kMaxLength || count_ == kMaxNames) {
        return;
    }
    Name& name = names_[count_++];
    name.region = region;
    // Copying size+1 bytes includes the terminating NUL. At 108 characters that fills all 109
    // bytes of text.
    std::memcpy(name.text, text.c_str(), text.size() + 1);
}

void DaemonNames::removeAll() const {
    for (size_t i = 0; i < count_; ++i) {
        if (names_[i].region) {
            ::shm_unlink(names_[i].text);
        } else {
            ::unlink(names_[i].text);
        }
    }
}
