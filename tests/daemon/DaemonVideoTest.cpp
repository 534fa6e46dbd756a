// Encrypted H.264 through the real daemon and the development CDM, the way
// the media player plays it: every picture that comes out of /wvVideoOutput
// must be the one libavcodec decodes from the clear clip, in order and with
// its timestamp.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/src/ClearKey.h"
#include "protocol/ByteReader.h"
#include "tests/daemon/DaemonTestFixture.h"
#include "tests/daemon/EncryptedClip.h"

using namespace daemontest;
using wire::Command;

namespace {

namespace clearkey = widevine::clearkey;
using widevine::clearkey::widevineInitData;

// Path the development CDM writes its call trace to; cdmOptions hands it to the daemon and
// decodeCalls reads it back, so both always name the same file.
const std::string kTracePath = "/var/run/clearkeycdm.trace";
// Text the tests wait for or count in the daemon's output, so any change to the wording on the
// daemon or CDM side must be copied here.
const std::string kInitialized = "[CDM] cdm::OnInitialized: true";
const std::string kNoDecoder = "No video decoder found!";
const std::string kInitFailed = "[WidevineDaemon] Error while initialising video decoder";
const std::string kLookupFailed = "Error while initializing video decoder";

// Codec byte that opens every InitVideoDecoder request built by initVideoDecoder.
constexpr uint8_t kCodecH264 = 2;

// The key id and key are passed both to makeEncryptedClip, which encrypts the clip with them, and
// to clearkey::license, which grants the key, so the two sides always agree.
const Bytes kKid = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                    0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
const Bytes kKey = {0x3c, 0x1f, 0x55, 0x90, 0x0e, 0x7a, 0x61, 0xd2,
                    0x48, 0xb3, 0x09, 0xee, 0x25, 0x6c, 0x81, 0xf4};
// No decrypter ever has this one.
const Bytes kUnknownKid = {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7,
                           0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf};

// A picture as the test compares it: MD5 of the planes, timestamp in µs.
using Shot = std::pair<std::string, int64_t>;

// Big-endian 16-bit value, the form a request id takes at the head of every reply; for example,
// 0x0901 gives {0x09, 0x01}.
Bytes u16(uint16_t value) {
    return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// A reply made of an id and a status byte only; for example, id 0x0701 with status s gives {0x07,
// 0x01, s}. decode and drain compare whole replies with it to tell a reply with no picture from a
// frame report.
Bytes statusReply(uint16_t id, uint8_t status) {
    return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), status};
}

// InitVideoDecoder body: the codec byte, then width and height as 16 bits each, then the Annex B
// parameter sets and the key id, each with a 16-bit length prefix. The daemon does not answer it,
// so most callers wrap it in sendUnanswered.
Bytes initVideoDecoder(uint16_t id, const videoclip::Clip& clip, const Bytes& kid) {
    return request(id, Command::kInitVideoDecoder, [&](wire::ByteWriter& w) {
        w.u8(kCodecH264);
        w.u16(static_cast<uint16_t>(clip.width));
        w.u16(static_cast<uint16_t>(clip.height));
        w.bytes16(clip.parameterSets);
        w.bytes16(kid);
    });
}

// DecodeVideo body. The frame bytes are not in it; they must already sit at the start of the input
// region. `size` is separate from the packet so that a test can claim more bytes than were
// written. The pts stays in 90 kHz units.
Bytes decodeVideo(uint16_t id, uint32_t size, const videoclip::Packet& packet) {
    return request(id, Command::kDecodeVideo, [&](wire::ByteWriter& w) {
        w.u32(size);
        w.u64(static_cast<uint64_t>(packet.pts90k));
        w.bytes16(packet.iv);
        w.u16(static_cast<uint16_t>(packet.subsamples.size()));
        for (const videoclip::Subsample& subsample : packet.subsamples) {
            w.u32(subsample.clear);
            w.u32(subsample.cipher);
        }
    });
}

// Counts the CDM's decode calls as the trace lines that start with 'DecryptAndDecodeFrame '. rfind
// at position 0 only tests that prefix, and a missing trace file counts as zero calls.
size_t decodeCalls() {
    std::ifstream file(kTracePath);
    size_t calls = 0;
    for (std::string line; std::getline(file, line);) {
        calls += line.rfind("DecryptAndDecodeFrame ", 0) == 0 ? 1 : 0;
    }
    return calls;
}

// The client's mappings of the two video regions.
class VideoRegions {
public:
    // Unmaps whichever regions were mapped; a failed map leaves its pointer null, and unmap skips
    // null pointers.
    ~VideoRegions() {
        unmap(input_, wire::kVideoInputSize);
        unmap(output_, wire::kVideoOutputSize);
    }

    // shm_open is called without O_CREAT, so the regions exist only after the daemon has made
    // them; call this once the daemon is up. Returns true only if both regions mapped.
    bool map() {
        input_ = mapRegion(wire::kVideoInputName, wire::kVideoInputSize);
        output_ = mapRegion(wire::kVideoOutputName, wire::kVideoOutputSize);
        return input_ != nullptr && output_ != nullptr;
    }
    uint8_t* input() const { return input_; }
    const uint8_t* output() const { return output_; }

private:
    static uint8_t* mapRegion(const char* name, size_t size) {
        const int fd = ::shm_open(name, O_RDWR, 0);
        if (fd < 0) {
            return nullptr;
        }
        // The descriptor can be closed right after mmap, because the mapping keeps the shared
        // object alive until munmap.
        void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        return address == MAP_FAILED ? nullptr : static_cast<uint8_t*>(address);
    }
    static void unmap(uint8_t* address, size_t size) {
        if (address != nullptr) {
            ::munmap(address, size);
        }
    }

    uint8_t* input_ = nullptr;
    uint8_t* output_ = nullptr;
};

// One clip the suite plays: a name, which also keys clips(), and the request that makes the clip.
struct ClipCase {
    const char* name;
    videoclip::ClipRequest request;
};

// 174x98 is no multiple of the 16-pixel macroblock: the decoder crops the
// picture, and rows must be read by the reported stride, not the width.
const ClipCase kClipCases[] = {
    {"320x240", {320, 240, 30, ""}},
    {"174x98", {174, 98, 30, ""}},
};

// Tests bring the daemon up with the development CDM and set up a video decoder. They then write
// packets into the shared input region and compare the pictures read from the output region with
// the reference decode.
class DaemonVideoTest : public DaemonTest {
protected:
    // Most tests play the first clip; it is there before they start.
    void SetUp() override {
        DaemonTest::SetUp();
        // The base SetUp may already have skipped the test; loading a clip then would run ffmpeg
        // for nothing.
        if (!IsSkipped()) {
            loadClip(kClipCases[0].name, clip_);
        }
    }

    // Each clip is made once for the whole suite, when first needed. Without
    // it there is nothing to play: the test is skipped when the tools are
    // missing, failed when they did not work.
    void loadClip(const std::string& name, const videoclip::Clip*& clip) {
        // The map is static, so a clip and its outcome, failures included, are kept for all later
        // tests, and `tried` stops a failed make from being repeated.
        auto& made = clips()[name];
        if (!made.tried) {
            made.tried = true;
            for (const ClipCase& c : kClipCases) {
                if (name == c.name) {
                    // A name missing from kClipCases leaves the outcome at its kFailed default, so
                    // the assertion below fails for it.
                    made.outcome = videoclip::makeEncryptedClip(c.request, kKey, kKid, made.clip,
                                                                made.problem);
                }
            }
        }
        if (made.outcome == videoclip::Outcome::kToolMissing) {
            // GTEST_SKIP only returns from this helper and leaves `clip` unset; callers must check
            // IsSkipped before using it.
            GTEST_SKIP() << made.problem;
        }
        ASSERT_EQ(made.outcome, videoclip::Outcome::kMade) << name << ": " << made.problem;
        clip = &made.clip;
    }

    static DaemonProcess::Options cdmOptions() {
        DaemonProcess::Options options;
        // LD_LIBRARY_PATH makes the daemon load the development CDM from the build directory, and
        // CLEARKEY_CDM_TRACE points the CDM's trace at the file decodeCalls reads.
        options.environment = {std::string("LD_LIBRARY_PATH=") + WIDEVINED_DEVCDM_DIR,
                               "CLEARKEY_CDM_TRACE=" + kTracePath};
        return options;
    }

    // InitCdm, a decrypter for kKid and its license; then the regions are mapped.
    ::testing::AssertionResult bringUp(DaemonProcess& daemon, Client& client) {
        ::testing::AssertionResult started = startAndConnect(daemon, client);
        if (!started) {
            return started;
        }
        // The InitCdm reply is only its id, and the CDM's initialized line must appear on stdout
        // before a decrypter is asked for.
        if (!client.send(request(0x0101, Command::kInitCdm)) ||
            client.receive() != Bytes{0x01, 0x01} ||
            !daemon.waitForLine(Stream::kOut, kInitialized)) {
            return ::testing::AssertionFailure() << "InitCdm failed";
        }
        // Widevine init data naming kKid, sent together with the key id in InitDecrypter.
        const Bytes pssh = widevineInitData(kKid);
        if (!client.send(request(0x0201, Command::kInitDecrypter, [&](wire::ByteWriter& w) {
                w.bytes16(kKid);
                w.bytes16(pssh);
            }))) {
            return ::testing::AssertionFailure() << "could not send InitDecrypter";
        }
        const std::optional<Bytes> challenge = client.receive();
        // The challenge reply must start with the id 0x0201 followed by the bytes 00 10; the rest
        // of it is not checked.
        if (!challenge || challenge->size() < 4 ||
            !std::equal(challenge->begin(), challenge->begin() + 4,
                        Bytes{0x02, 0x01, 0x00, 0x10}.begin())) {
            return ::testing::AssertionFailure()
                   << "InitDecrypter reply: " << ::testing::PrintToString(challenge);
        }
        const std::string license = clearkey::license({{kKid, kKey}});
        // The CheckKeys reply expected: id 0x0401, then kKid with a 16-bit length prefix, then a
        // final 1. The License request gets no reply, so this reply is the only sign that the
        // license was taken.
        Bytes usable = u16(0x0401);
        wire::ByteWriter(usable).bytes16(kKid);
        usable.push_back(1);
        if (!client.send(request(0x0301, Command::kLicense,
                                 [&](wire::ByteWriter& w) {
                                     w.bytes16(kKid);
                                     w.bytes16(Bytes(license.begin(), license.end()));
                                 })) ||
            !client.send(request(0x0401, Command::kCheckKeys,
                                 [&](wire::ByteWriter& w) { w.bytes16(kKid); })) ||
            client.receive() != usable) {
            return ::testing::AssertionFailure() << "the key is not usable after the license";
        }
        // The regions are mapped last, once the daemon is fully up; a failure here fails the
        // bring-up rather than skipping the test.
        if (!regions_.map()) {
            return ::testing::AssertionFailure() << "cannot map the video regions";
        }
        return ::testing::AssertionSuccess();
    }

    // Sends a request that gets no reply, then an empty CheckKeys, answered
    // only after it: the first request has been handled then.
    static ::testing::AssertionResult sendUnanswered(Client& client, const Bytes& message) {
        // Reply ids are checked in the order they arrive: the bare 0xeeee reply must be the next
        // one, so the first message has been handled and sent nothing back.
        if (!client.send(message) || !client.send(request(0xeeee, Command::kCheckKeys))) {
            return ::testing::AssertionFailure() << "send failed";
        }
        const std::optional<Bytes> reply = client.receive();
        if (reply != Bytes{0xee, 0xee}) {
            return ::testing::AssertionFailure()
                   << "unexpected reply " << ::testing::PrintToString(reply);
        }
        return ::testing::AssertionSuccess();
    }

    // Reads the picture a reply with status 1 reports, checking the report
    // against the clip and the CDM's I420 layout (Y stride S, U and V rows of S/2).
    ::testing::AssertionResult readPicture(const Bytes& reply,
                                           const videoclip::Clip& clip,
                                           std::vector<Shot>& shots) const {
        // A frame report is 27 bytes: a 2-byte id and a status byte, then size (4 bytes),
        // timestamp in µs (8), and Y stride, width and height (4 each).
        if (reply.size() != 27 || reply[2] != wire::kStatusOk) {
            return ::testing::AssertionFailure()
                   << "not a frame report: " << ::testing::PrintToString(reply);
        }
        wire::ByteReader reader(reply.data() + 3, reply.size() - 3);
        uint32_t bytes = 0;
        uint64_t timestamp = 0;
        uint32_t stride = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        reader.readU32(bytes);
        reader.readU64(timestamp);
        reader.readU32(stride);
        reader.readU32(width);
        reader.readU32(height);
        // The width and height must equal the clip's visible size, and a stride below the width
        // would make the rows overlap.
        if (width != static_cast<uint32_t>(clip.width) ||
            height != static_cast<uint32_t>(clip.height) || stride < width) {
            return ::testing::AssertionFailure()
                   << "picture " << width << "x" << height << " with Y stride " << stride;
        }
        // The planes lie back to back from the start of the output region. For example, a stride
        // of 192 and a height of 98 give 18816 luma bytes; chroma rows of 96 bytes over 49 rows
        // give 4704 bytes per chroma plane, 28224 bytes in all.
        const size_t chromaStride = stride / 2;
        const size_t lumaSize = size_t{stride} * height;
        const size_t chromaSize = chromaStride * ((height + 1) / 2);
        if (bytes != lumaSize + 2 * chromaSize) {
            return ::testing::AssertionFailure() << "frame byte count " << bytes;
        }
        const uint8_t* y = regions_.output();
        // Only the visible width of each row is hashed, so padding up to the stride never reaches
        // the MD5, the same way the reference pictures were hashed.
        shots.emplace_back(
            videoclip::pictureMd5(y, stride, y + lumaSize, chromaStride, y + lumaSize + chromaSize,
                                  chromaStride, clip.width, clip.height),
            static_cast<int64_t>(timestamp));
        return ::testing::AssertionSuccess();
    }

    // DecodeVideo for packets [from, to), each written afresh at the start of
    // the input region; collects the pictures that come out.
    ::testing::AssertionResult decode(Client& client,
                                      const videoclip::Clip& clip,
                                      size_t from,
                                      size_t to,
                                      std::vector<Shot>& shots) {
        // Packets go one at a time, and each reply is awaited before the next write, because every
        // packet overwrites the same input region.
        for (size_t i = from; i < to; ++i) {
            const videoclip::Packet& packet = clip.packets[i];
            std::memcpy(regions_.input(), packet.data.data(), packet.data.size());
            const uint16_t id = nextId();
            if (!client.send(decodeVideo(id, static_cast<uint32_t>(packet.data.size()), packet))) {
                return ::testing::AssertionFailure() << "send failed";
            }
            const std::optional<Bytes> reply = client.receive();
            // The reply must carry this request's id, so a reply left over from an earlier request
            // fails here.
            if (!reply || reply->size() < 3 ||
                !std::equal(reply->begin(), reply->begin() + 2, u16(id).begin())) {
                return ::testing::AssertionFailure()
                       << "packet " << i << ": reply " << ::testing::PrintToString(reply);
            }
            // Status 0: the decoder wants more data before its next picture.
            if (*reply != statusReply(id, wire::kStatusFailed)) {
                ::testing::AssertionResult read = readPicture(*reply, clip, shots);
                if (!read) {
                    return read << " (packet " << i << ")";
                }
            }
        }
        return ::testing::AssertionSuccess();
    }

    // DrainVideo until status 0.
    ::testing::AssertionResult drain(Client& client,
                                     const videoclip::Clip& clip,
                                     std::vector<Shot>& shots) {
        // More drains than frames would mean a drain that never ends.
        for (size_t round = 0; round <= clip.packets.size(); ++round) {
            // Each round uses a fresh id. A clip of 30 packets allows 31 rounds, enough for 30
            // pictures and the final status-0 reply.
            const uint16_t id = nextId();
            if (!client.send(request(id, Command::kDrainVideo))) {
                return ::testing::AssertionFailure() << "send failed";
            }
            const std::optional<Bytes> reply = client.receive();
            // This runs before the null check: a missing reply never equals a status reply, and
            // the next check reports it.
            if (reply == statusReply(id, wire::kStatusFailed)) {
                return ::testing::AssertionSuccess();
            }
            if (!reply) {
                return ::testing::AssertionFailure() << "no reply to DrainVideo";
            }
            ::testing::AssertionResult read = readPicture(*reply, clip, shots);
            if (!read) {
                return read;
            }
        }
        return ::testing::AssertionFailure() << "DrainVideo never ends";
    }

    // The reference pictures from `firstPts` on (all of them by default).
    static std::vector<Shot> expected(const videoclip::Clip& clip, int64_t firstPts = INT64_MIN) {
        std::vector<Shot> shots;
        for (const videoclip::Picture& picture : clip.pictures) {
            // The reference pictures are in output order, and this keeps that order. microseconds
            // converts each pts the way the daemon does, so these pairs compare directly with
            // those from readPicture.
            if (picture.pts90k >= firstPts) {
                shots.emplace_back(picture.md5, videoclip::microseconds(picture.pts90k));
            }
        }
        return shots;
    }

    // The first key frame at or after `from`.
    static std::optional<size_t> keyFrameFrom(const videoclip::Clip& clip, size_t from) {
        // Scans in decoding order. Tests restart here so that a fresh or reset decoder is given a
        // key frame first.
        for (size_t i = from; i < clip.packets.size(); ++i) {
            if (clip.packets[i].keyFrame) {
                return i;
            }
        }
        return std::nullopt;
    }

    // Ids start at 0x6001 and grow by one per request, well apart from the fixed ids the tests
    // write out.
    uint16_t nextId() { return ++id_; }

    VideoRegions regions_;
    // SetUp points this at the first clip. It points into the static clips() map, so it outlives
    // each test.
    const videoclip::Clip* clip_ = nullptr;

private:
    // Result of one clip make, kept for the whole suite: `tried` marks that it was attempted, and
    // `problem` holds the reason whenever the outcome is not kMade.
    struct Made {
        bool tried = false;
        videoclip::Outcome outcome = videoclip::Outcome::kFailed;
        videoclip::Clip clip;
        std::string problem;
    };
    static std::map<std::string, Made>& clips() {
        static std::map<std::string, Made> made;
        return made;
    }

    uint16_t id_ = 0x6000;
};

TEST_F(DaemonVideoTest, EncryptedClipsDecodeToTheReferencePictures) {
    for (const ClipCase& c : kClipCases) {
        SCOPED_TRACE(c.name);
        const videoclip::Clip* clip = nullptr;
        // A failed make is a fatal failure inside loadClip, and this stops the test on it; a
        // missing tool is a skip, handled just below.
        ASSERT_NO_FATAL_FAILURE(loadClip(c.name, clip));
        if (IsSkipped()) {
            return;
        }
        // Each case gets fresh private directories and its own daemon, so the second clip starts
        // from the same state as the first.
        clearPrivateDirectories();
        DaemonProcess daemon(cdmOptions());
        Client client;
        ASSERT_TRUE(bringUp(daemon, client));
        // The daemon does not answer InitVideoDecoder, so the CheckKeys sent after it confirms
        // that it was handled.
        ASSERT_TRUE(sendUnanswered(client, initVideoDecoder(0x0501, *clip, kKid)));

        std::vector<Shot> shots;
        ASSERT_TRUE(decode(client, *clip, 0, clip->packets.size(), shots));
        ASSERT_TRUE(drain(client, *clip, shots));
        // Every picture must match the reference in content, order and timestamp.
        EXPECT_EQ(shots, expected(*clip));
        // Drained to the end, the decoder stays quiet.
        const uint16_t id = nextId();
        ASSERT_TRUE(client.send(request(id, Command::kDrainVideo)));
        EXPECT_EQ(client.receive(), statusReply(id, wire::kStatusFailed));
        // A clean run writes nothing to stderr.
        EXPECT_TRUE(daemon.lines(Stream::kErr).empty());

        client.close();
        EXPECT_TRUE(exitedNormally(daemon.waitForExit()));
    }
}

TEST_F(DaemonVideoTest, FailedInitKeepsDecoderAndSecondInitReplacesIt) {
    const videoclip::Clip* clip = clip_;
    // The restart point is the first key frame at packet 5 or later, so the second decoder has a
    // picture to start from.
    const std::optional<size_t> restart = keyFrameFrom(*clip, 5);
    ASSERT_TRUE(restart) << "the clip has a single key frame";
    DaemonProcess daemon(cdmOptions());
    Client client;
    ASSERT_TRUE(bringUp(daemon, client));
    ASSERT_TRUE(sendUnanswered(client, initVideoDecoder(0x0501, *clip, kKid)));

    std::vector<Shot> before;
    ASSERT_TRUE(decode(client, *clip, 0, 5, before));
    // The picture count before the failed init; the check below shows the old decoder kept
    // producing pictures after it.
    const size_t beforeFailedInit = before.size();
    // An init with an unknown key id fails. One lookup error on stdout and one init error on
    // stderr show it ran exactly once.
    ASSERT_TRUE(sendUnanswered(client, initVideoDecoder(0x0502, *clip, kUnknownKid)));
    EXPECT_EQ(daemon.count(Stream::kOut, kLookupFailed), 1u);
    EXPECT_EQ(daemon.count(Stream::kErr, kInitFailed), 1u);
    // The old decoder goes on mid-GOP: its pictures carry on the reference.
    ASSERT_TRUE(decode(client, *clip, 5, *restart, before));
    EXPECT_GT(before.size(), beforeFailedInit);
    const std::vector<Shot> all = expected(*clip);
    // The old decoder's pictures must be the head of the reference list: none lost, repeated or
    // reordered across the failed init.
    ASSERT_LE(before.size(), all.size());
    EXPECT_EQ(before, std::vector<Shot>(all.begin(),
                                        all.begin() + static_cast<std::ptrdiff_t>(before.size())));

    // The new decoder starts afresh: the old one's pending pictures are gone,
    // and the stream goes on from the next key frame.
    ASSERT_TRUE(sendUnanswered(client, initVideoDecoder(0x0503, *clip, kKid)));
    // Exactly one deinitialization: the second good init replaced the old decoder.
    EXPECT_EQ(daemon.count(Stream::kOut, "Going to deinitialize decoder!"), 1u);
    std::vector<Shot> after;
    ASSERT_TRUE(decode(client, *clip, *restart, clip->packets.size(), after));
    ASSERT_TRUE(drain(client, *clip, after));
    // Only pictures from the restart frame's pts on are expected; pictures the old decoder still
    // held never come out.
    EXPECT_EQ(after, expected(*clip, clip->packets[*restart].pts90k));

    client.close();
    EXPECT_TRUE(exitedNormally(daemon.waitForExit()));
}

TEST_F(DaemonVideoTest, ResetDropsPendingPicturesAndDecodingResumesAtKeyFrame) {
    const videoclip::Clip* clip = clip_;
    const std::optional<size_t> restart = keyFrameFrom(*clip, 8);
    ASSERT_TRUE(restart) << "the clip has a single key frame";
    DaemonProcess daemon(cdmOptions());
    Client client;
    ASSERT_TRUE(bringUp(daemon, client));
    ASSERT_TRUE(sendUnanswered(client, initVideoDecoder(0x0501, *clip, kKid)));
    std::vector<Shot> shots;
    ASSERT_TRUE(decode(client, *clip, 0, 8, shots));

    // The reset's reply is the bare id. A drain right after it answers status 0, so no picture was
    // held back.
    ASSERT_TRUE(client.send(request(0x0901, Command::kResetVideoDecoder)));
    EXPECT_EQ(client.receive(), u16(0x0901));
    ASSERT_TRUE(client.send(request(0x0701, Command::kDrainVideo)));
    EXPECT_EQ(client.receive(), statusReply(0x0701, wire::kStatusFailed));

    shots.clear();
    // Packets between 8 and the restart are skipped, and decoding resumes at the key frame.
    ASSERT_TRUE(decode(client, *clip, *restart, clip->packets.size(), shots));
    ASSERT_TRUE(drain(client, *clip, shots));
    EXPECT_EQ(shots, expected(*clip, clip->packets[*restart].pts90k));

    client.close();
    EXPECT_TRUE(exitedNormally(daemon.waitForExit()));
}

TEST_F(DaemonVideoTest, VideoCommandsBeforeInitCdmFindNoDecoder) {
    const videoclip::Clip* clip = clip_;
    DaemonProcess daemon(cdmOptions());
    Client client;
    ASSERT_TRUE(startAndConnect(daemon, client));
    // The regions can be mapped right after connecting, without InitCdm.
    ASSERT_TRUE(regions_.map());
    const videoclip::Packet& packet = clip->packets.front();
    std::memcpy(regions_.input(), packet.data.data(), packet.data.size());

    // Without InitCdm there is no decoder. InitVideoDecoder, DecodeVideo and ResetVideoDecoder all
    // go out before any reply is read.
    ASSERT_TRUE(client.send(initVideoDecoder(0x0501, *clip, kKid)));
    ASSERT_TRUE(
        client.send(decodeVideo(0x0601, static_cast<uint32_t>(packet.data.size()), packet)));
    ASSERT_TRUE(client.send(request(0x0901, Command::kResetVideoDecoder)));
    ASSERT_TRUE(client.send(request(0x0701, Command::kDrainVideo)));
    // The drain's is the only reply; the daemon goes on serving after it.
    EXPECT_EQ(client.receive(), statusReply(0x0701, wire::kStatusFailed));
    ASSERT_TRUE(client.send(request(0x0702, Command::kDrainVideo)));
    EXPECT_EQ(client.receive(), statusReply(0x0702, wire::kStatusFailed));
    // Each count is exact, so a repeated or missing log line fails the test; the drain message
    // appears once per DrainVideo sent.
    EXPECT_EQ(daemon.count(Stream::kOut, kLookupFailed), 1u);
    EXPECT_EQ(daemon.count(Stream::kErr, kInitFailed), 1u);
    EXPECT_EQ(daemon.count(Stream::kErr, kNoDecoder), 1u);
    EXPECT_EQ(daemon.count(Stream::kOut, kNoDecoderDrain), 2u);
    // Nothing touched the frame: it was never converted in place.
    EXPECT_TRUE(std::equal(packet.data.begin(), packet.data.end(), regions_.input()));

    client.close();
    EXPECT_TRUE(exitedNormally(daemon.waitForExit()));
}

TEST_F(DaemonVideoTest, FrameLargerThanInputRegionNeverReachesCdm) {
    const videoclip::Clip* clip = clip_;
    DaemonProcess daemon(cdmOptions());
    Client client;
    ASSERT_TRUE(bringUp(daemon, client));
    ASSERT_TRUE(sendUnanswered(client, initVideoDecoder(0x0501, *clip, kKid)));
    const videoclip::Packet& key = clip->packets.front();
    std::memcpy(regions_.input(), key.data.data(), key.data.size());
    // The trace count before the oversized request, to show that the request adds no CDM call.
    const size_t callsBefore = decodeCalls();

    // One byte more than the input region can hold.
    const auto tooLarge = static_cast<uint32_t>(wire::kVideoInputSize + 1);
    ASSERT_TRUE(client.send(decodeVideo(0x0601, tooLarge, key)));
    // The request is rejected with status 0 before the CDM is called, and the frame in the region
    // stays as written.
    EXPECT_EQ(client.receive(), statusReply(0x0601, wire::kStatusFailed));
    EXPECT_EQ(decodeCalls(), callsBefore);
    EXPECT_TRUE(std::equal(key.data.begin(), key.data.end(), regions_.input()));

    // The decoder is unharmed: the same frame at its true size decodes.
    std::vector<Shot> shots;
    // Decoding starts again from packet 0, so the key frame the rejected request pointed at is now
    // decoded for real.
    ASSERT_TRUE(decode(client, *clip, 0, clip->packets.size(), shots));
    ASSERT_TRUE(drain(client, *clip, shots));
    EXPECT_EQ(shots, expected(*clip));

    client.close();
    EXPECT_TRUE(exitedNormally(daemon.waitForExit()));
}

}  // namespace
