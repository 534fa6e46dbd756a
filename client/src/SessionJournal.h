#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "client/src/Span.h"
#include "protocol/Bytes.h"
#include "protocol/SampleEncryption.h"
#include "protocol/SampleFields.h"

namespace widevine {

// What a connection has told its daemon that a fresh daemon must be told
// again after the first one died: the bring-up, each decrypter with its init
// data, the video decoder's configuration, and the frames since the last key
// frame with the pictures already handed out. Kept only while recovery is on.
class SessionJournal {
public:
    struct Decrypter {
        Bytes kid;
        Bytes pssh;
        bool licensed = false;
    };
    struct VideoConfig {
        uint8_t codec = 0;
        uint16_t width = 0;
        uint16_t height = 0;
        Bytes extraData;
        Bytes kid;
    };
    struct Frame {
        Bytes bytes;
        wire::SampleFields fields;
        wire::SampleEncryptions encryptions;
    };

    // Frames since the key frame beyond `maxReplayBytes` are let go: a
    // recovery then replays none and the pictures up to the next key frame
    // are lost.
    explicit SessionJournal(size_t maxReplayBytes) : maxReplayBytes_(maxReplayBytes) {}

    void saidHello() { hello_ = true; }
    void cdmUp() { cdmUp_ = true; }
    void decrypterOpened(ByteView kid, ByteView pssh);
    void licensed(ByteView kid);
    void videoConfigured(VideoConfig config);
    // A flush: the next frame starts afresh.
    void videoReset();
    // Before a frame goes out; a key frame begins a new group.
    void frameSent(ByteView bytes, wire::SampleFields fields, wire::SampleEncryptions encryptions);
    // The daemon answered the frame sent last, with a picture or without.
    void frameAnswered();
    void pictureDelivered(int64_t timestampUs);
    // After a replay, until the next key frame: a picture that was handed
    // out before the crash, which the new decoder gives again.
    bool deliveredBefore(int64_t timestampUs) const;
    // Whether the picture was handed out since the group's key frame.
    bool handedOut(int64_t timestampUs) const;
    void replayed() { filterDelivered_ = true; }

    bool hello() const { return hello_; }
    bool cdmIsUp() const { return cdmUp_; }
    const std::vector<Decrypter>& decrypters() const { return decrypters_; }
    const std::optional<VideoConfig>& video() const { return video_; }
    // The answered frames since the key frame, in order; empty when they
    // outgrew the bound (complete() then says so).
    const std::vector<Frame>& frames() const { return frames_; }
    bool complete() const { return complete_; }
    // The frame whose answer never came, taken out: the call that sent it
    // sends it again.
    std::optional<Frame> takeUnanswered();

private:
    void startGroup();

    size_t maxReplayBytes_;
    bool hello_ = false;
    bool cdmUp_ = false;
    std::vector<Decrypter> decrypters_;
    std::optional<VideoConfig> video_;
    std::vector<Frame> frames_;
    size_t frameBytes_ = 0;
    bool complete_ = true;
    std::optional<Frame> unanswered_;
    std::vector<int64_t> delivered_;
    bool filterDelivered_ = false;
};

}  // namespace widevine
