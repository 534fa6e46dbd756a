/*
 * Records the calls a recovery must repeat. The connection reports each event, and the journal
 * keeps the decrypters by key id, the video configuration, and the answered frames of the current
 * group, which starts afresh at each key frame, reset or reconfiguration. A sent frame waits in
 * unanswered_ until frameAnswered() moves it into the group, so after a crash it is left for the
 * caller to resend.
 */
#include "client/src/SessionJournal.h"

#include <algorithm>
#include <utility>

#include "client/src/FrameKind.h"

namespace widevine {

void SessionJournal::decrypterOpened(ByteView kid, ByteView pssh) {
    const Bytes id = owned(kid);
    // The daemon keeps one decrypter per key id.
    decrypters_.erase(std::remove_if(decrypters_.begin(), decrypters_.end(),
                                     [&](const Decrypter& d) { return d.kid == id; }),
                      decrypters_.end());
    // Appended unlicensed, so reopening a key id drops its license state until licensed() is
    // called again.
    decrypters_.push_back({id, owned(pssh), false});
}

void SessionJournal::licensed(ByteView kid) {
    const Bytes id = owned(kid);
    for (Decrypter& decrypter : decrypters_) {
        if (decrypter.kid == id) {
            decrypter.licensed = true;
        }
    }
}

void SessionJournal::videoConfigured(VideoConfig config) {
    video_ = std::move(config);
    startGroup();
    unanswered_.reset();
}

void SessionJournal::videoReset() {
    startGroup();
    unanswered_.reset();
}

void SessionJournal::startGroup() {
    frames_.clear();
    frames_.shrink_to_fit();
    frameBytes_ = 0;
    complete_ = true;
    delivered_.clear();
    // Duplicate filtering ends with the group it was turned on for.
    filterDelivered_ = false;
}

void SessionJournal::frameSent(ByteView bytes,
                               wire::SampleFields fields,
                               wire::SampleEncryptions encryptions) {
    if (video_ && isKeyFrame(video_->codec, bytes)) {
        startGroup();
    }
    unanswered_ = Frame{owned(bytes), std::move(fields), std::move(encryptions)};
}

void SessionJournal::frameAnswered() {
    if (!unanswered_) {
        return;
    }
    Frame frame = std::move(*unanswered_);
    unanswered_.reset();
    if (!complete_) {
        return;
    }
    frameBytes_ += frame.bytes.size();
    // Past the bound the whole group goes: with a bound of 1000, frames of 600 and then 500 bytes
    // reach 1100 and clear it. complete_ false then makes later frames and pictures be ignored
    // until the next group.
    if (frameBytes_ > maxReplayBytes_) {
        frames_.clear();
        frames_.shrink_to_fit();
        frameBytes_ = 0;
        complete_ = false;
        delivered_.clear();
        return;
    }
    frames_.push_back(std::move(frame));
}

void SessionJournal::pictureDelivered(int64_t timestampUs) {
    if (!complete_) {
        return;
    }
    delivered_.push_back(timestampUs);
}

bool SessionJournal::deliveredBefore(int64_t timestampUs) const {
    return filterDelivered_ && handedOut(timestampUs);
}

bool SessionJournal::handedOut(int64_t timestampUs) const {
    return std::find(delivered_.begin(), delivered_.end(), timestampUs) != delivered_.end();
}

std::optional<SessionJournal::Frame> SessionJournal::takeUnanswered() {
    std::optional<Frame> frame = std::move(unanswered_);
    unanswered_.reset();
    return frame;
}

}  // namespace widevine
