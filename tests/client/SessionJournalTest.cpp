// What a recovery replays: what the journal keeps since the last key frame
// and within its bound, and which pictures it calls handed out before.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "client/src/SessionJournal.h"

namespace widevine {
namespace {

using Bytes = std::vector<uint8_t>;
// The codec byte under which videoConfigured is told the stream is H.264, which the frames below
// are.
constexpr uint8_t kH264 = 2;

// Frames of one length-prefixed NAL unit. Header byte 0x65 is an IDR slice (type 5) in H.264 and
// 0x41 a non-IDR slice (type 1), so the journal can tell key frames from the rest.
const Bytes kIdr = {0, 0, 0, 2, 0x65, 0x88};
const Bytes kInter = {0, 0, 0, 2, 0x41, 0x9a};

// Pads a frame to size with 0xee after its header, so the NAL type stays the same and only the
// byte count grows.
Bytes sized(const Bytes& frame, size_t size) {
    Bytes out = frame;
    out.resize(size, 0xee);
    return out;
}

// A journal bounded to maxBytes of kept frames and told of a 64x64 H.264 stream.
SessionJournal configured(size_t maxBytes) {
    SessionJournal journal(maxBytes);
    journal.videoConfigured({kH264, 64, 64, {}, {}});
    return journal;
}

void send(SessionJournal& journal, const Bytes& frame) {
    journal.frameSent(view(frame), {}, {});
}

TEST(SessionJournalTest, KeepsTheAnsweredFramesSinceTheLastKeyFrame) {
    SessionJournal journal = configured(1 << 20);
    for (const Bytes& frame : {kIdr, kInter, kInter, kIdr, kInter}) {
        send(journal, frame);
        journal.frameAnswered();
    }
    send(journal, kInter);  // in flight: no answer yet
    // Six frames went out, and only the last IDR and the answered frame after it remain. The
    // earlier group went at the second key frame, and the frame in flight is held apart.
    ASSERT_EQ(journal.frames().size(), 2u);
    EXPECT_EQ(journal.frames()[0].bytes, kIdr);
    EXPECT_TRUE(journal.complete());
    // The unanswered frame is handed out once, for replay; a second take finds nothing.
    const std::optional<SessionJournal::Frame> inFlight = journal.takeUnanswered();
    ASSERT_TRUE(inFlight);
    EXPECT_EQ(inFlight->bytes, kInter);
    EXPECT_FALSE(journal.takeUnanswered());
}

TEST(SessionJournalTest, LetsGoOfAGroupPastItsBoundUntilTheNextKeyFrame) {
    SessionJournal journal = configured(100);
    // 60 + 60 = 120 bytes passes the bound of 100, so the whole group goes. Nothing can be
    // replayed until a key frame starts a group that fits.
    for (const Bytes& frame : {sized(kIdr, 60), sized(kInter, 60)}) {
        send(journal, frame);
        journal.frameAnswered();
    }
    EXPECT_TRUE(journal.frames().empty());
    EXPECT_FALSE(journal.complete());
    send(journal, kIdr);
    journal.frameAnswered();
    EXPECT_TRUE(journal.complete());
    EXPECT_EQ(journal.frames().size(), 1u);
}

TEST(SessionJournalTest, CallsPicturesHandedOutOnlyAfterAReplayAndWithinTheGroup) {
    SessionJournal journal = configured(1 << 20);
    send(journal, kIdr);
    journal.frameAnswered();
    journal.pictureDelivered(40000);
    // Before any replay, a picture time seen again belongs to the stream itself and is not taken
    // for a repeat.
    EXPECT_FALSE(journal.deliveredBefore(40000))
        << "no replay yet: a repeated time is the stream's";
    journal.replayed();
    EXPECT_TRUE(journal.deliveredBefore(40000));
    EXPECT_FALSE(journal.deliveredBefore(80000));
    // A key frame starts a new group and forgets the pictures of the old one.
    send(journal, kIdr);  // a new group: the old pictures are behind it
    EXPECT_FALSE(journal.deliveredBefore(40000));
}

TEST(SessionJournalTest, AFlushOrNewConfigurationStartsAfresh) {
    SessionJournal journal = configured(1 << 20);
    send(journal, kIdr);
    journal.frameAnswered();
    send(journal, kInter);
    // videoReset drops both the answered frames and the one still in flight.
    journal.videoReset();
    EXPECT_TRUE(journal.frames().empty());
    EXPECT_FALSE(journal.takeUnanswered());
    journal.decrypterOpened(view(Bytes{1}), view(Bytes{9}));
    journal.licensed(view(Bytes{1}));
    journal.decrypterOpened(view(Bytes{1}), view(Bytes{8}));  // reopened: not licensed yet
    // Opening the same key id again replaces its entry instead of adding a second one, and clears
    // its licensed flag.
    ASSERT_EQ(journal.decrypters().size(), 1u);
    EXPECT_EQ(journal.decrypters()[0].pssh, Bytes{8});
    EXPECT_FALSE(journal.decrypters()[0].licensed);
}

}  // namespace
}  // namespace widevine
