// What a recovery replays: which frames start a group (read from their clear
// headers only), what the journal keeps since then and within its bound, and
// which pictures it calls handed out before.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "client/src/KeyFrame.h"
#include "client/src/SessionJournal.h"

namespace widevine {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kH264 = 2;
constexpr uint8_t kVp9 = 3;

struct KeyFrameCase {
    const char* name;
    uint8_t codec;
    Bytes frame;
    bool key;
};

// Test names list the case's name, not its bytes.
void PrintTo(const KeyFrameCase& c, std::ostream* os) {
    *os << c.name;
}

class KeyFrameTest : public ::testing::TestWithParam<KeyFrameCase> {};

TEST_P(KeyFrameTest, ReadsTheFirstSlice) {
    const KeyFrameCase& c = GetParam();
    EXPECT_EQ(isKeyFrame(c.codec, view(c.frame)), c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Frames,
    KeyFrameTest,
    ::testing::Values(
        // 4-byte lengths: AUD, SPS, then the slice decides.
        KeyFrameCase{"LengthsIdr",
                     kH264,
                     {0, 0, 0, 2, 0x09, 0xf0, 0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 3, 0x65, 0x88, 0x84},
                     true},
        KeyFrameCase{"LengthsNonIdr",
                     kH264,
                     {0, 0, 0, 2, 0x09, 0xf0, 0, 0, 0, 3, 0x41, 0x9a, 0x01},
                     false},
        // A first unit of 256 to 511 bytes begins 00 00 01: still lengths.
        KeyFrameCase{"LengthLooksLikeStartCode", kH264,
                     [] {
                         Bytes f = {0, 0, 1, 0, 0x06};
                         f.resize(4 + 256, 0xff);
                         f.insert(f.end(), {0, 0, 0, 2, 0x65, 0x88});
                         return f;
                     }(),
                     true},
        // A length running past the end stops the walk: no IDR found.
        KeyFrameCase{"LengthPastEnd",
                     kH264,
                     {0, 0, 0, 200, 0x06, 0x05, 0, 0, 0, 2, 0x65, 0x88},
                     false},
        KeyFrameCase{"AnnexBIdr",
                     kH264,
                     {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88},
                     true},
        // Bytes that look like an IDR start code after the first slice (in
        // its encrypted payload) do not count.
        KeyFrameCase{"AnnexBNonIdr", kH264, {0, 0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x65}, false},
        KeyFrameCase{"Empty", kH264, {}, false},
        // frame marker 2, profile 0, show_existing 0, frame_type 0.
        KeyFrameCase{"Vp9Key", kVp9, {0x82, 0x49, 0x83, 0x42}, true},
        KeyFrameCase{"Vp9Inter", kVp9, {0x86, 0x00}, false},
        KeyFrameCase{"Vp9ShowExisting", kVp9, {0x88}, false},
        // Profile 3 has a reserved bit before show_existing_frame.
        KeyFrameCase{"Vp9Profile3Key", kVp9, {0xb0}, true},
        KeyFrameCase{"Vp9BadMarker", kVp9, {0x02}, false}),
    [](const ::testing::TestParamInfo<KeyFrameCase>& info) {
        return std::string(info.param.name);
    });

const Bytes kIdr = {0, 0, 0, 2, 0x65, 0x88};
const Bytes kInter = {0, 0, 0, 2, 0x41, 0x9a};

Bytes sized(const Bytes& frame, size_t size) {
    Bytes out = frame;
    out.resize(size, 0xee);
    return out;
}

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
    ASSERT_EQ(journal.frames().size(), 2u);
    EXPECT_EQ(journal.frames()[0].bytes, kIdr);
    EXPECT_TRUE(journal.complete());
    const std::optional<SessionJournal::Frame> inFlight = journal.takeUnanswered();
    ASSERT_TRUE(inFlight);
    EXPECT_EQ(inFlight->bytes, kInter);
    EXPECT_FALSE(journal.takeUnanswered());
}

TEST(SessionJournalTest, LetsGoOfAGroupPastItsBoundUntilTheNextKeyFrame) {
    SessionJournal journal = configured(100);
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
    EXPECT_FALSE(journal.deliveredBefore(40000))
        << "no replay yet: a repeated time is the stream's";
    journal.replayed();
    EXPECT_TRUE(journal.deliveredBefore(40000));
    EXPECT_FALSE(journal.deliveredBefore(80000));
    send(journal, kIdr);  // a new group: the old pictures are behind it
    EXPECT_FALSE(journal.deliveredBefore(40000));
}

TEST(SessionJournalTest, AFlushOrNewConfigurationStartsAfresh) {
    SessionJournal journal = configured(1 << 20);
    send(journal, kIdr);
    journal.frameAnswered();
    send(journal, kInter);
    journal.videoReset();
    EXPECT_TRUE(journal.frames().empty());
    EXPECT_FALSE(journal.takeUnanswered());
    journal.decrypterOpened(view(Bytes{1}), view(Bytes{9}));
    journal.licensed(view(Bytes{1}));
    journal.decrypterOpened(view(Bytes{1}), view(Bytes{8}));  // reopened: not licensed yet
    ASSERT_EQ(journal.decrypters().size(), 1u);
    EXPECT_EQ(journal.decrypters()[0].pssh, Bytes{8});
    EXPECT_FALSE(journal.decrypters()[0].licensed);
}

}  // namespace
}  // namespace widevine
