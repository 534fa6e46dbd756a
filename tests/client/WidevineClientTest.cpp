/*
 * Tests WidevineClient and its C interface against FakeDaemon, which holds the other end of a
 * SOCK_SEQPACKET socketpair, while TestRegions makes the shared-memory regions the client opens by
 * name. Every request and reply is one packet that starts with a 2-byte big-endian request id.
 * FakeDaemon either answers each request from a SIGIO handler with scripted tails, or the test
 * queues replies with sendRaw ahead of a call whose id it predicts. start() queues the answer to
 * the client's first request (id 1) before adopting the socket, so the test's own requests count
 * from id 2. The tests pin request bytes, reply parsing, refusals made before sending, raw-packet
 * batching, the Hello exchange, the C error codes and the stats file a handle writes.
 */
#include "LicenseFetcher.h"
#include "WidevineClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/Protocol.h"
#include "tests/support/Hex.h"
#include "widevine_client.h"

// Defined in CHeaderUser.c, compiled as C.
extern "C" int widevine_c_header_user(int fd,
                                      const char* video_input,
                                      const char* video_output,
                                      const char* audio_buffer,
                                      uint8_t* sample,
                                      size_t sample_size);
// Also C. It runs one raw-data decryption through the given handle and reports the packet's ok
// flag and the reported count. The key id, pts, IV and subsample it sends are pinned by
// CHeaderUserDecryptsRawData.
extern "C" int widevine_c_raw_data_user(widevine_client* client,
                                        uint8_t* sample,
                                        size_t sample_size,
                                        int* ok,
                                        size_t* reported);

namespace widevine {
namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::fromHex;

// Reply timeout for tests that expect kTimeout or script every reply; it is short so that each
// silent wait ends quickly.
constexpr std::chrono::milliseconds kShortTimeout{100};
// Long enough that a call which waited for a reply never expected would hang
// the test instead of passing.
constexpr std::chrono::milliseconds kForever{std::chrono::minutes(10)};

// Three regions under names of this test process, sized like the daemon's
// unless a test asks otherwise; the names go when the test ends.
class TestRegions {
public:
    // Each region is made with O_EXCL, sized with ftruncate, and its descriptor is closed at once.
    // Only the audio region, index 2, stays mapped, because tests write into it as the daemon
    // would. Sizes other than the defaults let a test offer regions the client must refuse.
    TestRegions(size_t inputSize = wire::kVideoInputSize,
                size_t outputSize = wire::kVideoOutputSize,
                size_t audioSize = wire::kAudioBufferSize) {
        // Shared by every instance, so regions made in one process never collide under O_EXCL, as
        // in the loop of RegionOfWrongSizeIsAnErrorNamingIt. The pid keeps concurrent test
        // processes apart.
        static std::atomic<int> counter{0};
        const std::string base =
            "/wvclienttest" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        names_ = {base + "-in", base + "-out", base + "-audio"};
        const size_t sizes[] = {inputSize, outputSize, audioSize};
        for (size_t i = 0; i < 3; ++i) {
            const int fd =
                ::shm_open(names_[i].c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(sizes[i])), 0);
            if (i == 2) {
                void* address =
                    ::mmap(nullptr, sizes[i], PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                EXPECT_NE(address, MAP_FAILED);
                audio_ = static_cast<uint8_t*>(address);
                audioSize_ = sizes[i];
            }
            ::close(fd);
        }
    }
    ~TestRegions() {
        ::munmap(audio_, audioSize_);
        // Unlinking removes only the names; the client's own mappings stay valid until it unmaps
        // them.
        for (const std::string& name : names_) {
            ::shm_unlink(name.c_str());
        }
    }

    // Both timeouts take the same value, so InitDecrypter, which has a timeout of its own, also
    // ends within kShortTimeout when the daemon is silent.
    ClientOptions options(std::chrono::milliseconds timeout = kShortTimeout) const {
        ClientOptions options;
        options.videoInputName = names_[0];
        options.videoOutputName = names_[1];
        options.audioBufferName = names_[2];
        options.replyTimeout = timeout;
        options.initDecrypterTimeout = timeout;
        return options;
    }
    // Index 0 is the video input, 1 the video output and 2 the audio buffer, in the order the
    // constructor made them.
    const std::string& name(size_t index) const { return names_[index]; }
    // The daemon's view of the audio buffer.
    uint8_t* audio() const { return audio_; }

private:
    std::vector<std::string> names_;
    uint8_t* audio_ = nullptr;
    size_t audioSize_ = 0;
};

// The daemon end of the connection. It answers from a SIGIO handler so that
// each test stays one thread: qemu-user, which runs the armhf build, does not
// run threads reliably. Replies are prepared before the call and the handler
// only copies bytes, which keeps it async-signal-safe.
class FakeDaemon {
public:
    // The receive buffer is twice the largest request, so no request is cut short by a
    // SOCK_SEQPACKET receive. The reply buffer is reserved so that serve, which runs in a signal
    // handler, can build replies of up to 4096 bytes without allocating.
    explicit FakeDaemon(int fd) : fd_(fd), buffer_(2 * wire::kMaxRequestSize) {
        reply_.reserve(4096);
    }
    ~FakeDaemon() {
        // Only an armed daemon has a handler and O_ASYNC to undo. Clearing the flags first stops
        // further SIGIO before the previous handler returns, and clearing active_ lets a later
        // FakeDaemon arm.
        if (active_ == this) {
            ::fcntl(fd_, F_SETFL, 0);
            ::sigaction(SIGIO, &previous_, nullptr);
            active_ = nullptr;
        }
        ::close(fd_);
    }

    // From now on every request is answered with these tails, each after the
    // request's id, once the first `flipSize` bytes of `flip` are inverted
    // (the stand-in for decryption in place).
    void answerWith(const std::vector<std::string>& tails,
                    uint8_t* flip = nullptr,
                    size_t flipSize = 0) {
        // Tails are decoded here, outside the handler, which must not allocate.
        tails_.clear();
        for (const std::string& tail : tails) {
            tails_.push_back(fromHex(tail));
        }
        flip_ = flip;
        flipSize_ = flipSize;
        // Arming again keeps the handler already installed, so calling answerWith between calls
        // only swaps the script.
        arm();
    }
    // The next request is read and counted, then the socket is shut down both ways, so the client
    // sees the daemon hang up in the middle of an exchange.
    void hangUpOnRequest() {
        hangUp_ = true;
        arm();
    }
    // Queues a reply ahead of the call it answers, for tests that predict the request id instead
    // of arming the handler. MSG_NOSIGNAL makes a closed peer an error return rather than SIGPIPE.
    void sendRaw(const Bytes& packet) {
        ASSERT_EQ(::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(packet.size()));
    }
    // Requests that arrived while nobody answered.
    std::vector<Bytes> takeQueued() {
        // Reads without blocking until nothing is left. SOCK_SEQPACKET keeps each request one
        // record, so each receive is one request. An armed handler empties the queue itself, so
        // only requests it has not served show here. It reads into buffer_, the same buffer
        // lastAnswered reads from.
        std::vector<Bytes> requests;
        ssize_t n;
        while ((n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT)) > 0) {
            requests.emplace_back(buffer_.begin(), buffer_.begin() + n);
        }
        return requests;
    }
    // Until a request is queued, left queued.
    void awaitRequest() {
        // Blocks with no timeout until the socket is readable and reads nothing, so the request
        // stays queued for whoever answers it.
        pollfd pfd{fd_, POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, -1), 1);
    }
    size_t answered() const { return answered_; }
    // The request last read by serve, cut to the length it recorded. It only holds while no
    // takeQueued has overwritten buffer_ since.
    Bytes lastAnswered() const { return Bytes(buffer_.begin(), buffer_.begin() + lastSize_); }

private:
    // Installs the SIGIO handler and saves the one it replaces, names this process as the socket's
    // owner, and sets O_ASYNC and O_NONBLOCK; F_SETFL replaces any other status flags. Only one
    // daemon can be armed at a time, because the handler finds it through the single active_
    // pointer.
    void arm() {
        if (active_ == this) {
            return;
        }
        ASSERT_EQ(active_, nullptr);
        active_ = this;
        struct sigaction action {};
        action.sa_handler = &FakeDaemon::onSignal;
        ::sigaction(SIGIO, &action, &previous_);
        ::fcntl(fd_, F_SETOWN, ::getpid());
        ::fcntl(fd_, F_SETFL, O_ASYNC | O_NONBLOCK);
    }

    // Runs on SIGIO and serves whichever daemon is armed; it does nothing when none is.
    static void onSignal(int) {
        // The interrupted code may be about to read errno.
        const int saved = errno;
        FakeDaemon* self = active_;
        if (self != nullptr) {
            self->serve();
        }
        errno = saved;
    }

    // Serves every request queued when the signal came. For each one it records the length, counts
    // it, and inverts the flip bytes before any reply goes, so the client finds them changed once
    // the reply arrives. It then sends each tail as its own packet behind the request's 2-byte id.
    // With hangUp_ set it stops after the first request.
    void serve() {
        ssize_t n;
        while ((n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT)) > 0) {
            lastSize_ = static_cast<size_t>(n);
            ++answered_;
            if (hangUp_) {
                ::shutdown(fd_, SHUT_RDWR);
                return;
            }
            for (size_t i = 0; i < flipSize_; ++i) {
                flip_[i] ^= 0xff;
            }
            for (const Bytes& tail : tails_) {
                // Within the reserved capacity: no allocation here.
                reply_.assign(buffer_.begin(), buffer_.begin() + 2);
                reply_.insert(reply_.end(), tail.begin(), tail.end());
                ::send(fd_, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            }
        }
    }

    // The daemon the SIGIO handler serves; null while none is armed.
    static FakeDaemon* active_;
    int fd_;
    Bytes buffer_;
    Bytes reply_;
    std::vector<Bytes> tails_;
    uint8_t* flip_ = nullptr;
    size_t flipSize_ = 0;
    // Set by hangUpOnRequest and never cleared.
    bool hangUp_ = false;
    size_t lastSize_ = 0;
    // Requests read by serve, whether answered or hung up on.
    size_t answered_ = 0;
    // The SIGIO disposition from before arm, which the destructor puts back.
    struct sigaction previous_ {};
};

FakeDaemon* FakeDaemon::active_ = nullptr;

uint16_t idOf(const Bytes& request) {
    // Big-endian id from the first two bytes; the request must have at least two.
    return static_cast<uint16_t>(request[0] << 8 | request[1]);
}

// What follows the request id.
Bytes bodyOf(const Bytes& request) {
    return Bytes(request.begin() + 2, request.end());
}

// The request's id, then `tail`.
Bytes answer(uint16_t id, const std::string& tail) {
    // The id in big-endian order, then the tail decoded from hex. answer(1, "") is the two bytes
    // 00 01, the bare id.
    Bytes reply = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    const Bytes rest = fromHex(tail);
    reply.insert(reply.end(), rest.begin(), rest.end());
    return reply;
}

// The daemon's answer to the empty CheckKeys a client sends first, queued
// before the client connects (its id is 1).
void answerFirstRequest(int daemonFd) {
    // Queued before adopt, so the reply is already waiting when the client's first request goes
    // out. Tests that leave it out make the client wait for a daemon that never answers.
    const Bytes reply = answer(1, "");
    ASSERT_EQ(::send(daemonFd, reply.data(), reply.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(reply.size()));
}

// Tests call start themselves, so each picks its timeout. regions_ lives for the whole test and
// serves every start it makes.
class WidevineClientTest : public testing::Test {
protected:
    // Connects a client over a socketpair to a daemon that answers nothing
    // until the test says so.
    void start(std::chrono::milliseconds timeout = kShortTimeout) {
        int fds[2];
        // SOCK_SEQPACKET keeps the boundaries of requests and replies, which takeQueued and the id
        // matching work on.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        daemon_ = std::make_unique<FakeDaemon>(fds[1]);
        answerFirstRequest(fds[1]);
        // adopt takes over fds[0]; the daemon keeps fds[1].
        Result<WidevineClient> client = WidevineClient::adopt(fds[0], regions_.options(timeout));
        ASSERT_TRUE(client.ok()) << client.message();
        client_ = std::move(client.value());
        // The first request is id 1 with the one-byte body 04, the empty CheckKeys. Taking it
        // leaves the queue empty for the test's own requests.
        ASSERT_EQ(daemon_->takeQueued(), std::vector<Bytes>{fromHex("0001 04")});
    }

    // The client goes before the daemon. Tests that start again within one test call this
    // themselves, and the resets leave the fixture ready for another start.
    void TearDown() override {
        client_ = WidevineClient();
        daemon_.reset();
    }

    TestRegions regions_;
    std::unique_ptr<FakeDaemon> daemon_;
    WidevineClient client_;
};

TEST_F(WidevineClientTest, LateReplyToEarlierRequestIsNotTakenForTheCurrentOne) {
    start();
    // The timed-out InitCdm used id 2 and stays queued. Replies under id 2 that arrive later must
    // be dropped while DrainVideo, id 3, waits for its own.
    EXPECT_EQ(client_.initCdm().error(), ClientError::kTimeout);
    const std::vector<Bytes> timedOut = daemon_->takeQueued();
    ASSERT_EQ(timedOut.size(), 1u);
    const uint16_t lateId = idOf(timedOut[0]);

    // The late InitCdm answer and a stale frame under its id come first.
    daemon_->sendRaw(answer(lateId, ""));
    // Shaped like a frame report, so taking it as DrainVideo's answer would return a frame.
    daemon_->sendRaw(answer(lateId, "01 00000010 0000000000000001 00000010 00000004 00000004"));
    daemon_->answerWith({"00"});
    Result<std::optional<FrameReport>> drained = client_.drainVideo();
    ASSERT_TRUE(drained.ok()) << drained.message();
    // The handler's answer 00 means no frame; a frame here would have come from the stale reply.
    EXPECT_FALSE(drained.value().has_value());
    EXPECT_NE(idOf(daemon_->lastAnswered()), lateId);
}

TEST_F(WidevineClientTest, SilentDaemonEndsEachWaitWithTimeout) {
    start();
    // A sample that must come back untouched, since no DecryptSample reply ever arrives.
    Bytes sample = {1, 2, 3};
    const struct {
        const char* name;
        std::function<ClientError()> call;
    } rows[] = {
        {"InitCdm", [&] { return client_.initCdm().error(); }},
        {"InitDecrypter", [&] { return client_.initDecrypter({1}, {2}).error(); }},
        {"CheckKeys", [&] { return client_.checkKeys({{1}}).error(); }},
        {"DecodeVideo", [&] { return client_.decodeVideo({1}, 0, {}, {}).error(); }},
        {"DrainVideo", [&] { return client_.drainVideo().error(); }},
        {"ResetVideoDecoder", [&] { return client_.resetVideoDecoder().error(); }},
        {"DecryptSample", [&] { return client_.decryptSample({1}, sample, 0, {}, {}).error(); }},
        {"DecryptRawData",
         [&] {
             std::vector<RawPacket> packets(1);
             return client_.decryptRawData({1}, packets).error();
         }},
    };
    // Each call waits kShortTimeout in turn while its request lies unanswered in the queue.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), ClientError::kTimeout);
    }
    // A timed-out DecryptSample leaves the caller's bytes as they were.
    EXPECT_EQ(sample, (Bytes{1, 2, 3}));
}

TEST_F(WidevineClientTest, CommandsWithoutReplyDoNotWait) {
    // With a ten-minute timeout, either call would hang the test if it waited for a reply.
    start(kForever);
    ASSERT_TRUE(client_.license(fromHex("aabb"), fromHex("0102")).ok());
    ASSERT_TRUE(client_.initVideoDecoder(2, 1280, 720, {}, fromHex("aabb")).ok());

    const std::vector<Bytes> requests = daemon_->takeQueued();
    ASSERT_EQ(requests.size(), 2u);
    // Each body is a command byte, then each field with a 2-byte length. License is 03 with its
    // two inputs. InitVideoDecoder is 05 with codec 2, width 1280 as 0500, height 720 as 02d0,
    // empty extra data as 0000, and the last input as 0002 aabb.
    EXPECT_EQ(bodyOf(requests[0]), fromHex("03 | 0002 aabb | 0002 0102"));
    EXPECT_EQ(bodyOf(requests[1]), fromHex("05 | 02 | 0500 | 02d0 | 0000 | 0002 aabb"));
}

// An avcC record becomes Annex B parameter sets; a vpcC record, which also
// starts with version 1, goes as it is.
TEST_F(WidevineClientTest, ExtraDataGoesInTheFormItsCodecTakes) {
    start(kForever);
    // The avcC row holds one 2-byte SPS and one 2-byte PPS after the version, profile,
    // compatibility, level and length-size bytes, and each set becomes a 4-byte start code
    // followed by the set. The broken row announces a 9-byte SPS with only 2 bytes after it, so it
    // is refused and nothing is sent. Parameter sets already in Annex B, and the VP9 record, are
    // sent unchanged.
    const struct {
        const char* name;
        uint8_t codec;
        const char* extraData;
        const char* sent;  // null: refused before sending
    } rows[] = {
        {"H.264 avcC record", WidevineClient::kCodecH264, "01640028 ffe1 0002 6764 01 0002 68ee",
         "0000000167640000000168ee"},
        {"H.264 parameter sets", WidevineClient::kCodecH264, "0000000167 64", "0000000167 64"},
        {"H.264 broken avcC record", WidevineClient::kCodecH264, "01640028 ffe1 0009 6764",
         nullptr},
        {"VP9 vpcC record", WidevineClient::kCodecVp9, "01000000 020b8202 02020000",
         "01000000 020b8202 02020000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes extraData = fromHex(row.extraData);
        const Result<> result = client_.initVideoDecoder(row.codec, 64, 48, extraData, {0xaa});
        const std::vector<Bytes> requests = daemon_->takeQueued();
        if (row.sent == nullptr) {
            EXPECT_EQ(result.error(), ClientError::kRefused);
            EXPECT_TRUE(requests.empty());
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.message();
        ASSERT_EQ(requests.size(), 1u);
        const Bytes sent = fromHex(row.sent);
        // InitVideoDecoder's body: command 05, the codec, width 64 and height 48 as 2 bytes each,
        // the extra data as sent with its 2-byte length, then the last argument as 00 01 aa.
        Bytes expected = {0x05,
                          row.codec,
                          0x00,
                          0x40,
                          0x00,
                          0x30,
                          static_cast<uint8_t>(sent.size() >> 8),
                          static_cast<uint8_t>(sent.size())};
        expected.insert(expected.end(), sent.begin(), sent.end());
        expected.insert(expected.end(), {0x00, 0x01, 0xaa});
        // Compared as hex so that a mismatch prints readable bytes.
        EXPECT_EQ(toHex(bodyOf(requests[0])), toHex(expected));
    }
}

TEST(WidevineClientRegions, RegionOfWrongSizeIsAnErrorNamingIt) {
    // Each row gets one region wrong: one byte short, 4096 bytes long, or half the size. adopt
    // must refuse with kRegion and name the region at fault.
    const struct {
        const char* name;
        size_t input, output, audio;
        size_t badIndex;
    } rows[] = {
        {"video input short", wire::kVideoInputSize - 1, wire::kVideoOutputSize,
         wire::kAudioBufferSize, 0},
        {"video output long", wire::kVideoInputSize, wire::kVideoOutputSize + 4096,
         wire::kAudioBufferSize, 1},
        {"audio buffer half", wire::kVideoInputSize, wire::kVideoOutputSize,
         wire::kAudioBufferSize / 2, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Fresh names for each row; the regions go when the row's iteration ends.
        TestRegions regions(row.input, row.output, row.audio);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        answerFirstRequest(fds[1]);
        Result<WidevineClient> client = WidevineClient::adopt(fds[0], regions.options());
        ::close(fds[1]);
        // The daemon end was closed as soon as adopt returned, since no further exchange follows.
        ASSERT_FALSE(client.ok());
        EXPECT_EQ(client.error(), ClientError::kRegion);
        EXPECT_NE(client.message().find(regions.name(row.badIndex)), std::string::npos)
            << client.message();
    }
}

TEST(WidevineClientRegions, MissingRegionIsAnError) {
    ClientOptions options;
    // Only the video input name is set, and the error must name that absent region.
    options.videoInputName = "/wvclienttest-absent";
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    answerFirstRequest(fds[1]);
    Result<WidevineClient> client = WidevineClient::adopt(fds[0], options);
    ::close(fds[1]);
    EXPECT_EQ(client.error(), ClientError::kRegion);
    EXPECT_NE(client.message().find("/wvclienttest-absent"), std::string::npos);
}

// Under socket activation the daemon makes the regions only once it runs:
// the client must not look for them before the daemon has answered.
TEST(WidevineClientRegions, NotLookedForBeforeTheDaemonAnswers) {
    ClientOptions options;
    options.videoInputName = "/wvclienttest-absent";
    options.connectTimeout = kShortTimeout;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    // Without answerFirstRequest the client waits connectTimeout for the first answer. A timeout
    // instead of kRegion shows the absent region was not looked for first.
    Result<WidevineClient> client = WidevineClient::adopt(fds[0], options);
    ::close(fds[1]);
    EXPECT_EQ(client.error(), ClientError::kTimeout);
    EXPECT_NE(client.message().find("no daemon is serving this socket"), std::string::npos)
        << client.message();
}

TEST(WidevineClientUnconnected, CallsReportNotConnected) {
    // A default-constructed client has no connection, so calls fail at once whether or not they
    // expect a reply.
    WidevineClient client;
    EXPECT_EQ(client.initCdm().error(), ClientError::kNotConnected);
    EXPECT_EQ(client.drainVideo().error(), ClientError::kNotConnected);
    EXPECT_EQ(client.license({}, {}).error(), ClientError::kNotConnected);
}

TEST(WidevineClientUnconnected, ConnectToAbsentSocketFails) {
    // Nothing listens at this path, so connecting fails before any request.
    Result<WidevineClient> client = WidevineClient::connect("/tmp/wvclienttest-no-such-socket");
    EXPECT_EQ(client.error(), ClientError::kNotConnected);
}

TEST_F(WidevineClientTest, HangUpIsDisconnected) {
    // With kForever the client would wait ten minutes if it missed the hang-up; after the hang-up,
    // later calls fail as disconnected too.
    start(kForever);
    daemon_->hangUpOnRequest();
    EXPECT_EQ(client_.initCdm().error(), ClientError::kDisconnected);
    EXPECT_EQ(client_.drainVideo().error(), ClientError::kDisconnected);
}

TEST_F(WidevineClientTest, VideoRepliesAreParsed) {
    // Each tail is the whole reply after the id and is tried as both DecodeVideo's and
    // DrainVideo's answer. A frame is status 01, then size (4 bytes), timestamp (8), and y stride,
    // width and height (4 each): 10, f4240, 500, 500 and 2d0 are 16, 1000000, 1280, 1280 and 720.
    // Negative fields pass through as they are, with size unsigned. A no-frame reply may carry
    // trailing bytes, but a missing status or a short report is kProtocol.
    const struct {
        const char* name;
        std::string tail;
        ClientError error;
        bool hasFrame;
        FrameReport report;
    } rows[] = {
        {"frame",
         "01 | 00000010 | 00000000000f4240 | 00000500 | 00000500 | 000002d0",
         ClientError::kNone,
         true,
         {16, 1000000, 1280, 1280, 720}},
        {"negative timestamp and size fields",
         "01 | ffffffff | ffffffffffffffff | 00000000 | ffffffff | 80000000",
         ClientError::kNone,
         true,
         {0xffffffffu, -1, 0, -1, INT32_MIN}},
        {"no frame", "00", ClientError::kNone, false, {}},
        {"no frame, trailing bytes", "00 ff", ClientError::kNone, false, {}},
        {"bare id", "", ClientError::kProtocol, false, {}},
        {"report cut in height",
         "01 | 00000010 | 00000000000f4240 | 00000500 | 00000500 | 0002",
         ClientError::kProtocol,
         false,
         {}},
        {"status only", "01", ClientError::kProtocol, false, {}},
    };
    start();
    for (const auto& row : rows) {
        daemon_->answerWith({row.tail});
        // drain 0 is DecodeVideo and 1 is DrainVideo; the armed handler answers both with the same
        // tail.
        for (int drain = 0; drain < 2; ++drain) {
            SCOPED_TRACE(std::string(row.name) + (drain ? " (DrainVideo)" : " (DecodeVideo)"));
            Result<std::optional<FrameReport>> result =
                drain ? client_.drainVideo() : client_.decodeVideo({0, 0, 0, 1}, 9, {}, {});
            EXPECT_EQ(result.error(), row.error) << result.message();
            if (!result.ok()) {
                continue;
            }
            ASSERT_EQ(result.value().has_value(), row.hasFrame);
            if (row.hasFrame) {
                const FrameReport& report = *result.value();
                EXPECT_EQ(report.size, row.report.size);
                EXPECT_EQ(report.timestampUs, row.report.timestampUs);
                EXPECT_EQ(report.yStride, row.report.yStride);
                EXPECT_EQ(report.width, row.report.width);
                EXPECT_EQ(report.height, row.report.height);
            }
        }
    }
}

TEST_F(WidevineClientTest, DecodeVideoPlacesFrameAndEncodesRequest) {
    start();
    daemon_->answerWith({"00"});
    const std::vector<Subsample> subsamples = {{5, 16}, {0, 7}};
    // The sample goes into the video input region, not into the request. The request carries
    // command 06, size 3, pts 90000 as 15f90, the IV with its 2-byte length, the subsample count,
    // then each entry as two 4-byte numbers, so {5, 16} becomes 00000005 00000010.
    ASSERT_TRUE(
        client_.decodeVideo({9, 8, 7}, 90000, fromHex("0102030405060708"), subsamples).ok());
    EXPECT_EQ(Bytes(client_.videoInput(), client_.videoInput() + 3), (Bytes{9, 8, 7}));
    EXPECT_EQ(bodyOf(daemon_->lastAnswered()),
              fromHex("06 | 00000003 | 0000000000015f90 | 0008 0102030405060708 | 0002 | "
                      "00000005 00000010 | 00000000 00000007"));
}

TEST_F(WidevineClientTest, InputLargerThanItsRegionIsRefusedBeforeSending) {
    // kForever plus an empty queue at the end: every oversized input must be refused before
    // anything reaches the daemon.
    start(kForever);
    Bytes sample(wire::kAudioBufferSize + 1);
    EXPECT_EQ(client_.decryptSample({1}, sample, 0, {}, {}).error(), ClientError::kTooLarge);
    EXPECT_EQ(client_.decodeVideo(Bytes(wire::kVideoInputSize + 1), 0, {}, {}).error(),
              ClientError::kTooLarge);
    EXPECT_EQ(client_.decodeVideoInPlace(wire::kVideoInputSize + 1, 0, {}, {}).error(),
              ClientError::kTooLarge);
    // Packets that only together overrun the region go in separate calls.
    std::vector<RawPacket> packets(1);
    // A single packet one byte larger than the audio buffer, which no split can fit.
    packets[0].data.resize(wire::kAudioBufferSize + 1);
    EXPECT_EQ(client_.decryptRawData({1}, packets).error(), ClientError::kTooLarge);
    // A 70000-byte key id is more than a 2-byte length can give.
    EXPECT_EQ(client_.checkKeys({Bytes(70000)}).error(), ClientError::kTooLarge);
    EXPECT_TRUE(daemon_->takeQueued().empty());
}

// Fields over their wire limit, and requests over the daemon's buffer though
// every field fits: refused before sending, and without using up a request id.
TEST_F(WidevineClientTest, RequestsTheProtocolCannotCarryAreRefusedBeforeSending) {
    // No row may wait, and the closing InitCdm is answered, so the short timeout is enough.
    start();
    const Bytes huge(70000);
    // 20000 entries fit the 2-byte count, but at 8 bytes each the table is 160000 bytes, more than
    // a request may hold.
    const std::vector<Subsample> longTable(20000, Subsample{0, 1});
    Bytes sample(20000);
    std::vector<RawPacket> packets(1);
    packets[0].subsamples = longTable;
    const struct {
        const char* name;
        std::function<ClientError()> call;
    } rows[] = {
        {"key id of DecryptSample",
         [&] { return client_.decryptSample(huge, sample, 0, {}, {}).error(); }},
        {"iv of DecodeVideo", [&] { return client_.decodeVideo({1}, 0, huge, {}).error(); }},
        {"pssh of InitDecrypter", [&] { return client_.initDecrypter({1}, huge).error(); }},
        {"key id of KeyStatus", [&] { return client_.keyStatus(huge).error(); }},
        {"License before Hello", [&] { return client_.license({1}, huge).error(); }},
        {"subsample table of DecodeVideo",
         [&] { return client_.decodeVideo({1}, 0, {}, longTable).error(); }},
        {"subsample table of DecryptRawData",
         [&] { return client_.decryptRawData({1}, packets).error(); }},
        {"key ids of CheckKeys together",
         [&] {
             // Each 60000-byte key id fits its length field; the 180000 bytes together pass the
             // request limit.
             return client_.checkKeys({Bytes(60000), Bytes(60000), Bytes(60000)}).error();
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), ClientError::kTooLarge);
        EXPECT_TRUE(daemon_->takeQueued().empty());
    }
    daemon_->answerWith({""});
    ASSERT_TRUE(client_.initCdm().ok());
    // The first request sent after eight refusals still has id 2, so no refusal used up an id.
    EXPECT_EQ(daemon_->lastAnswered(), fromHex("0002 | 01"));
}

TEST_F(WidevineClientTest, DecryptSampleRepliesAreParsed) {
    // DecryptSample's reply is status 01, then the echoed sample size and pts. A size other than
    // the one sent is kProtocol.
    const struct {
        const char* name;
        std::string tail;
        ClientError error;
    } rows[] = {
        {"ok", "01 | 00000003 | 0000000000000007", ClientError::kNone},
        {"refused", "00", ClientError::kRefused},
        {"bare id", "", ClientError::kProtocol},
        {"pts cut", "01 | 00000003 | 00000000", ClientError::kProtocol},
        {"size not echoed", "01 | 00000004 | 0000000000000007", ClientError::kProtocol},
    };
    start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Flipping the bytes stands in for decryption.
        daemon_->answerWith({row.tail}, regions_.audio(), 3);
        // Inverted by the daemon's flip, these bytes must come back as ff f0 0f.
        Bytes sample = {0x00, 0x0f, 0xf0};
        Result<> result =
            client_.decryptSample(fromHex("aabb"), sample, 7, fromHex("0102"), {{1, 2}});
        EXPECT_EQ(result.error(), row.error) << result.message();
        // Clear bytes come back only on success.
        EXPECT_EQ(sample, row.error == ClientError::kNone ? (Bytes{0xff, 0xf0, 0x0f})
                                                          : (Bytes{0x00, 0x0f, 0xf0}));
        // The sample itself travels through the audio region. The request carries command 08, the
        // key id, size 3, pts 7, the IV and one subsample entry {1, 2}.
        EXPECT_EQ(bodyOf(daemon_->lastAnswered()),
                  fromHex("08 | 0002 aabb | 00000003 | 0000000000000007 | 0002 0102 | 0001 | "
                          "00000001 00000002"));
    }
}

TEST_F(WidevineClientTest, DecryptRawDataRepliesAreParsed) {
    // The reply is a count byte that must match the packets sent, then one result per packet: 01,
    // the echoed size and the echoed pts. A failed packet is a single 00 that ends the list, and
    // anything after it is ignored. A list that ends short of the count without a failure, a cut
    // result or a wrong size is kProtocol.
    const std::string kOk0 = "01 00000002 000000000000000a";
    const std::string kOk1 = "01 00000003 000000000000000b";
    const std::string kOk2 = "01 00000001 000000000000000c";
    const struct {
        const char* name;
        std::string tail;
        ClientError error;
        std::vector<bool> results;  // one per packet reported on
    } rows[] = {
        {"all decrypted", "03 |" + kOk0 + kOk1 + kOk2, ClientError::kNone, {true, true, true}},
        {"second fails, list ends", "03 |" + kOk0 + "| 00", ClientError::kNone, {true, false}},
        {"first fails", "03 | 00", ClientError::kNone, {false}},
        {"bytes after the failure are ignored", "03 | 00 | ff", ClientError::kNone, {false}},
        {"list ends early without a failure", "03 |" + kOk0, ClientError::kProtocol, {}},
        {"count differs", "02 |" + kOk0 + kOk1, ClientError::kProtocol, {}},
        {"result cut", "03 |" + kOk0 + "01 0000", ClientError::kProtocol, {}},
        {"no count", "", ClientError::kProtocol, {}},
        {"size not echoed", "03 | 01 00000009 000000000000000a | 00", ClientError::kProtocol, {}},
    };
    start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Six bytes are flipped because the three packets lie one after another in the audio
        // region: 2 + 3 + 1 bytes.
        daemon_->answerWith({row.tail}, regions_.audio(), 6);
        std::vector<RawPacket> packets(3);
        packets[0].data = {0x01, 0x02};
        packets[0].pts = 10;
        packets[1].data = {0x03, 0x04, 0x05};
        packets[1].pts = 11;
        packets[1].iv = fromHex("aa");
        packets[1].subsamples = {{1, 2}};
        packets[2].data = {0x06};
        packets[2].pts = 12;

        Result<std::vector<PacketResult>> result = client_.decryptRawData(fromHex("bb"), packets);
        EXPECT_EQ(result.error(), row.error) << result.message();
        const Bytes original[] = {{0x01, 0x02}, {0x03, 0x04, 0x05}, {0x06}};
        if (result.ok()) {
            ASSERT_EQ(result.value().size(), row.results.size());
            for (size_t i = 0; i < row.results.size(); ++i) {
                EXPECT_EQ(result.value()[i].ok, row.results[i]) << i;
            }
        }
        // Only packets reported decrypted are replaced by their clear bytes.
        for (size_t i = 0; i < packets.size(); ++i) {
            Bytes expected = original[i];
            if (result.ok() && i < row.results.size() && row.results[i]) {
                for (uint8_t& byte : expected) {
                    byte ^= 0xff;
                }
            }
            EXPECT_EQ(packets[i].data, expected) << i;
        }
        // Command 0a, the key id with its length, the packet count, then for each packet its size,
        // pts, IV with length, and subsample count with entries. The data itself goes through the
        // region.
        EXPECT_EQ(bodyOf(daemon_->lastAnswered()),
                  fromHex("0a | 0001 bb | 03 |"
                          "00000002 000000000000000a 0000 0000 |"
                          "00000003 000000000000000b 0001 aa 0001 00000001 00000002 |"
                          "00000001 000000000000000c 0000 0000"));
    }
}

// A batch holds the daemon about 5 ms a packet: long ones go in several calls.
TEST_F(WidevineClientTest, DecryptRawDataGoesInCallsOfBoundedLength) {
    start();
    // Two packets more than one call takes, so the batch splits into a full call and a call of 2.
    const size_t count = WidevineClient::kMaxPacketsPerCall + 2;
    // The count byte 08 of the first reply, like the 8 + 2 split in the next test, takes
    // kMaxPacketsPerCall to be 8.
    std::string first = "08";
    for (size_t i = 0; i < WidevineClient::kMaxPacketsPerCall; ++i) {
        first += " | 01 00000001 0000000000000000";
    }
    // Both replies are queued ahead under the ids the two calls will take, 2 and 3.
    daemon_->sendRaw(answer(2, first));
    // The second call reports one success and then a failure; the byte after the 00 is ignored.
    daemon_->sendRaw(answer(3, "02 | 01 00000001 0000000000000000 | 00 | 02"));
    std::vector<RawPacket> packets(count);
    for (RawPacket& packet : packets) {
        packet.data = {0x5a};
    }
    Result<std::vector<PacketResult>> results = client_.decryptRawData({1}, packets);
    ASSERT_TRUE(results.ok()) << results.message();
    ASSERT_EQ(results.value().size(), count);
    EXPECT_TRUE(results.value()[count - 2].ok);
    // Results from both calls join in order, so the failure lands on the last packet.
    EXPECT_FALSE(results.value()[count - 1].ok);
    const std::vector<Bytes> requests = daemon_->takeQueued();
    ASSERT_EQ(requests.size(), 2u);
    // Byte 6 is the packet count: 2 bytes of id, 1 of command, 2 of key id length and 1 of key id
    // come before it.
    EXPECT_EQ(requests[0][6], WidevineClient::kMaxPacketsPerCall);
    EXPECT_EQ(requests[1][6], 2);
}

// One rule says where a call ends: its packet count, the region, and the
// request size with the key id and every IV and subsample table in it.
TEST_F(WidevineClientTest, DecryptRawDataCallsEndWhereTheBatchingSays) {
    // Two packets of 9597 entries and no IV make a request of 153591 bytes
    // with a 1-byte key id: 9 bytes short of the limit.
    constexpr size_t kFillingEntries = 9597;
    // The region rows take the audio buffer as 1048576 bytes: 600000 + 448576 fills it exactly,
    // and one byte more pushes the second packet into a new call. In the request rows, a 7-byte
    // header (id 2, command 1, key id length 2, key id 1, count 1) plus two packets of 4 + 8 + 2 +
    // 2 + 9597 * 8 = 76792 bytes gives 153591. A 10-byte key id adds 9 and meets the limit; an
    // 11-byte key id or two 5-byte IVs pass it.
    const struct {
        const char* name;
        size_t kidSize;
        std::vector<size_t> dataSizes;
        size_t entries;  // per packet
        size_t ivSize;
        std::vector<size_t> calls;  // packets per call
    } rows[] = {
        {"none", 1, {}, 0, 0, {0}},
        {"count", 1, std::vector<size_t>(10, 1), 0, 16, {8, 2}},
        {"region", 1, {600000, 448577, 1}, 0, 16, {1, 2}},
        {"region filled exactly", 1, {600000, 448576, 1}, 0, 16, {2, 1}},
        {"one larger than the region goes alone", 1, {1, wire::kAudioBufferSize + 1}, 0, 0, {1, 1}},
        {"request 9 bytes short", 1, {1, 1}, kFillingEntries, 0, {2}},
        {"request of exactly the limit", 10, {1, 1}, kFillingEntries, 0, {2}},
        {"the key id tips it", 11, {1, 1}, kFillingEntries, 0, {1, 1}},
        {"the IVs tip it", 1, {1, 1}, kFillingEntries, 5, {1, 1}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // start runs for each row, so every row begins with ids from 2 and an empty queue.
        start();
        const Bytes kid(row.kidSize, 0xbb);
        std::vector<RawPacket> packets(row.dataSizes.size());
        for (size_t i = 0; i < packets.size(); ++i) {
            // Only the sizes matter to the count; data, IVs and entries are all zeros.
            packets[i].data.resize(row.dataSizes[i]);
            packets[i].iv.resize(row.ivSize);
            packets[i].subsamples.resize(row.entries);
        }
        std::vector<size_t> counted;
        // There is always at least one call, so no packets yield {0}; each call starts where the
        // previous one ended.
        for (size_t first = 0; counted.empty() || first < packets.size();) {
            counted.push_back(WidevineClient::packetsInCall(kid, packets, first));
            first += counted.back();
        }
        EXPECT_EQ(counted, row.calls);

        // Each call is answered for all its packets; one too large fails alone.
        uint16_t id = 2;
        for (size_t n : row.calls) {
            // The count byte in hex, correct for counts below 10, as in every row.
            std::string tail = "0" + std::to_string(n);
            for (size_t i = 0; i < n; ++i) {
                tail += " 01 00000001 0000000000000000";
            }
            daemon_->sendRaw(answer(id++, tail));
        }
        // The result goes unchecked because the row with a packet larger than the region fails
        // that call. This is also why fewer requests than calls may arrive.
        client_.decryptRawData(kid, packets);
        const std::vector<Bytes> requests = daemon_->takeQueued();
        ASSERT_LE(requests.size(), row.calls.size());
        for (size_t i = 0; i < requests.size(); ++i) {
            EXPECT_LE(requests[i].size(), wire::kMaxRequestSize);
            // Byte 5 + key id size is the count byte, after the id, command, key id length and key
            // id.
            EXPECT_EQ(requests[i][5 + row.kidSize], row.calls[i]) << i;
        }
        // Ends this row's client and daemon so that start can make new ones; regions_ stays.
        TearDown();
    }
}

TEST_F(WidevineClientTest, CheckKeysRepliesAreParsed) {
    const std::vector<Bytes> kids = {fromHex("aaaa"), fromHex("bbbbbb")};
    // CheckKeys' reply repeats each key id asked, in order and with its 2-byte length, followed by
    // a usable flag. A different key id, a cut key id or a missing flag is kProtocol, and asking
    // for none takes an empty reply.
    const struct {
        const char* name;
        std::vector<Bytes> kids;
        std::string tail;
        ClientError error;
        std::vector<bool> usable;
    } rows[] = {
        {"usable and not",
         kids,
         "0002 aaaa 01 | 0003 bbbbbb 00",
         ClientError::kNone,
         {true, false}},
        {"no key ids", {}, "", ClientError::kNone, {}},
        {"empty key id", {Bytes()}, "0000 01", ClientError::kNone, {true}},
        {"flag missing", kids, "0002 aaaa 01 | 0003 bbbbbb", ClientError::kProtocol, {}},
        {"key id cut", kids, "0002 aaaa 01 | 0003 bb", ClientError::kProtocol, {}},
        {"other key id", kids, "0002 aaaa 01 | 0003 cccccc 01", ClientError::kProtocol, {}},
    };
    start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        daemon_->answerWith({row.tail});
        Result<std::vector<KeyStatus>> result = client_.checkKeys(row.kids);
        EXPECT_EQ(result.error(), row.error) << result.message();
        if (result.ok()) {
            ASSERT_EQ(result.value().size(), row.usable.size());
            for (size_t i = 0; i < row.usable.size(); ++i) {
                // Statuses come back in the order asked, each with its own key id.
                EXPECT_EQ(result.value()[i].kid, row.kids[i]);
                EXPECT_EQ(result.value()[i].usable, row.usable[i]);
            }
        }
    }
}

TEST_F(WidevineClientTest, InitDecrypterRepliesAreParsed) {
    // InitDecrypter's reply echoes the key id, then gives the challenge with its 2-byte length. An
    // empty challenge is accepted; a short one or another key id is kProtocol.
    const struct {
        const char* name;
        std::string tail;
        ClientError error;
        Bytes challenge;
    } rows[] = {
        {"challenge", "0002 aabb | 0003 010203", ClientError::kNone, {1, 2, 3}},
        {"empty challenge", "0002 aabb | 0000", ClientError::kNone, {}},
        {"challenge cut", "0002 aabb | 0003 0102", ClientError::kProtocol, {}},
        {"other key id", "0002 aacc | 0001 01", ClientError::kProtocol, {}},
    };
    start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        daemon_->answerWith({row.tail});
        // The key id sent is aabb, which the reply must echo.
        Result<Bytes> result = client_.initDecrypter(fromHex("aabb"), fromHex("00ff"));
        EXPECT_EQ(result.error(), row.error) << result.message();
        if (result.ok()) {
            EXPECT_EQ(result.value(), row.challenge);
        }
    }
}

TEST_F(WidevineClientTest, LicenseKeyRunsTheWholeExchange) {
    // licenseKey runs InitDecrypter, hands the challenge to the fetcher, sends the fetcher's
    // answer as License, then checks the key with CheckKeys. The message names the step that
    // failed, and the fetcher sees the challenge in every row.
    const struct {
        const char* name;
        bool granted;        // the fetcher answers
        std::string usable;  // CheckKeys' flag for the key
        const char* error;   // empty: success
    } rows[] = {
        {"licensed", true, "01", ""},
        {"no license", false, "01", "no license: refused"},
        {"key not usable", true, "00", "the key is not usable after the license"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh client for each row, so the ids are 2, 3 and 4 again.
        start();
        // InitDecrypter (2), License (3, unanswered without Hello), CheckKeys (4).
        daemon_->sendRaw(answer(2, "0002 aabb | 0002 7b7d"));
        // Queued for id 4. In the refused row the exchange stops before CheckKeys, and this reply
        // is never read.
        daemon_->sendRaw(answer(4, "0002 aabb " + row.usable));
        Bytes challenge;
        Result<> done = licenseKey(client_, fromHex("aabb"), fromHex("0102"),
                                   [&](const Bytes& asked) -> Result<Bytes> {
                                       challenge = asked;
                                       if (!row.granted) {
                                           return {ClientError::kRefused, "refused"};
                                       }
                                       return fromHex("aa55");
                                   });
        // Success leaves the message empty; each failure names its step, with the fetcher's own
        // message after "no license: ".
        EXPECT_EQ(done.message(), row.error);
        EXPECT_EQ(challenge, fromHex("7b7d"));
        TearDown();
    }
}

TEST_F(WidevineClientTest, ResetAndInitCdmAcceptTheBareId) {
    start();
    // Both calls succeed on the bare id, because their replies carry nothing after it.
    daemon_->answerWith({""});
    EXPECT_TRUE(client_.initCdm().ok());
    EXPECT_TRUE(client_.resetVideoDecoder().ok());
}

// Hello is followed by an empty CheckKeys; the ids are 2 and 3 on a new
// connection (1 is the first request's), so the daemon's answers can be
// queued before the call.
class WidevineClientHelloTest : public WidevineClientTest {
protected:
    // The daemon agrees on `revision`.
    void helloAnswered(const std::string& revision = "0001") {
        start();
        // Hello's reply is the agreed revision, 0b (11) for the CDM interface, then the CDM
        // version with its 2-byte length. The empty CheckKeys after it is answered under id 3.
        daemon_->sendRaw(answer(2, revision + " | 0b | 0004 342e3130"));
        daemon_->sendRaw(answer(3, ""));
        Result<std::optional<DaemonInfo>> info = client_.hello();
        ASSERT_TRUE(info.ok()) << info.message();
        ASSERT_TRUE(info.value());
        EXPECT_TRUE(client_.saidHello());
        EXPECT_EQ(info.value()->cdmInterface, 11);
        EXPECT_EQ(info.value()->cdmVersion, "4.10");
    }
};

TEST_F(WidevineClientHelloTest, ADaemonThatKnowsHelloSaysSo) {
    helloAnswered();
    const std::vector<Bytes> requests = daemon_->takeQueued();
    ASSERT_EQ(requests.size(), 2u);
    // Hello goes first as id 2, then the empty CheckKeys as id 3 with command 04.
    EXPECT_EQ(requests[0], fromHex("0002 | 0b | 0002"));
    EXPECT_EQ(requests[1], fromHex("0003 | 04"));
}

TEST_F(WidevineClientHelloTest, AnOlderDaemonIsToldByTheCheckKeysAnsweringFirst) {
    start(kForever);
    // Only the CheckKeys is answered. An answer to id 3 while Hello, id 2, still waits shows a
    // daemon that ignores Hello; with kForever the test would hang if the client waited for
    // Hello's own reply.
    daemon_->sendRaw(answer(3, ""));
    Result<std::optional<DaemonInfo>> info = client_.hello();
    ASSERT_TRUE(info.ok()) << info.message();
    EXPECT_FALSE(info.value());
    EXPECT_FALSE(client_.saidHello());
    // Still the original protocol: License is not waited for.
    ASSERT_TRUE(client_.license(fromHex("aabb"), fromHex("0102")).ok());
}

TEST_F(WidevineClientHelloTest, AnsweredCommandsAndFailuresTellWhy) {
    helloAnswered();
    Bytes sample = {1, 2, 3};
    // After Hello, License and InitVideoDecoder get a status reply, and a failure carries a reason
    // byte. 02 is kNoKey, while 04 on a sample and 05 on a frame are kRefused. For DecodeVideo, 00
    // then 01 means no picture yet and is not an error.
    const struct {
        const char* name;
        std::string tail;
        std::function<Result<>()> call;
        ClientError error;
    } rows[] = {
        {"license taken", "01", [&] { return client_.license({1}, {2}); }, ClientError::kNone},
        {"license refused", "00", [&] { return client_.license({1}, {2}); }, ClientError::kRefused},
        {"video configuration taken", "01",
         [&] { return client_.initVideoDecoder(2, 64, 48, {}, {1}); }, ClientError::kNone},
        {"video configuration refused", "00",
         [&] { return client_.initVideoDecoder(2, 64, 48, {}, {1}); }, ClientError::kRefused},
        {"sample with an expired key", "00 | 02",
         [&] { return client_.decryptSample({1}, sample, 0, {}, {}); }, ClientError::kNoKey},
        {"sample that does not decrypt", "00 | 04",
         [&] { return client_.decryptSample({1}, sample, 0, {}, {}); }, ClientError::kRefused},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        daemon_->answerWith({row.tail});
        Result<> result = row.call();
        EXPECT_EQ(result.error(), row.error) << result.message();
    }

    const struct {
        const char* name;
        std::string tail;
        ClientError error;
    } frames[] = {
        {"no picture yet", "00 | 01", ClientError::kNone},
        {"expired key", "00 | 02", ClientError::kNoKey},
        {"decode error", "00 | 05", ClientError::kRefused},
    };
    for (const auto& row : frames) {
        SCOPED_TRACE(row.name);
        daemon_->answerWith({row.tail});
        Result<std::optional<FrameReport>> result = client_.decodeVideo({1}, 0, {}, {});
        EXPECT_EQ(result.error(), row.error) << result.message();
        EXPECT_TRUE(!result.ok() || !result.value());
    }

    // A batch failure carries its reason too: the first packet fails with 02, the list ends there,
    // and its result gives kNoKey.
    daemon_->answerWith({"02 | 00 | 02"});
    std::vector<RawPacket> packets(2);
    Result<std::vector<PacketResult>> batch = client_.decryptRawData({1}, packets);
    ASSERT_TRUE(batch.ok()) << batch.message();
    ASSERT_EQ(batch.value().size(), 1u);
    EXPECT_EQ(batch.value()[0].why, CdmStatus::kNoKey);
}

// A sample that is not 'cenc' under the call's key id goes only to a daemon
// that agreed on saying so, and then with its list after the sample.
TEST_F(WidevineClientHelloTest, SamplesNameTheirEncryptionOnlyToADaemonThatAgreed) {
    // The same cbcs and clear encryptions are tried against a daemon without Hello, then with
    // revision 1, then with revision 2.
    const Encryption cbcs{Encryption::Scheme::kCbcs, 1, 9, {0xc0, 0xc1}};
    const Encryption clear{Encryption::Scheme::kClear, 0, 0, {}};
    Bytes sample = {1, 2, 3};

    start();
    // Without Hello, a cbcs sample is refused as kUnsupported.
    EXPECT_EQ(client_.decodeVideo({1}, 0, {}, {}, cbcs).error(), ClientError::kUnsupported);
    daemon_->takeQueued();
    TearDown();
    // helloAnswered runs start again after the TearDown above.
    helloAnswered("0001");
    daemon_->takeQueued();
    Result<> refused = client_.decryptSample({1}, sample, 0, {}, {}, clear);
    // Revision 1 refuses even 'clear', names the revision, and sends nothing.
    EXPECT_EQ(refused.error(), ClientError::kUnsupported);
    EXPECT_NE(refused.message().find("revision 1"), std::string::npos) << refused.message();
    EXPECT_TRUE(daemon_->takeQueued().empty());
    // The default needs nothing new.
    daemon_->answerWith({"00 | 01"});
    // The default Encryption goes in the original request layout, with nothing appended.
    EXPECT_TRUE(client_.decodeVideo({1}, 0, {}, {}, Encryption{}).ok());
    EXPECT_EQ(bodyOf(daemon_->lastAnswered()),
              fromHex("06 | 00000001 | 0000000000000000 | 0000 | 0000"));

    TearDown();
    helloAnswered("0002");
    daemon_->answerWith({"00 | 07"});
    // With revision 2, the request ends with a count byte and one entry: a scheme byte, the two
    // numbers, and the bytes with their 2-byte length. The daemon's reason 07 comes back as
    // kUnsupported naming 'cbcs'.
    Result<std::optional<FrameReport>> frame = client_.decodeVideo({1}, 0, {}, {}, cbcs);
    EXPECT_EQ(frame.error(), ClientError::kUnsupported);
    EXPECT_NE(frame.message().find("'cbcs'"), std::string::npos) << frame.message();
    EXPECT_EQ(bodyOf(daemon_->lastAnswered()),
              fromHex("06 | 00000001 | 0000000000000000 | 0000 | 0000 | 01 | 02 01 09 0002 c0c1"));

    daemon_->answerWith({"01 | 00000003 | 0000000000000000"});
    // 'clear' is sent as an entry of its own, with zero numbers and no bytes.
    EXPECT_TRUE(client_.decryptSample({1}, sample, 0, {}, {}, clear).ok());
    EXPECT_EQ(
        bodyOf(daemon_->lastAnswered()),
        fromHex("08 | 0001 01 | 00000003 | 0000000000000000 | 0000 | 0000 | 01 | 00 00 00 0000"));

    // One entry per packet, or the call is refused before anything goes.
    std::vector<RawPacket> packets(2);
    EXPECT_EQ(client_.decryptRawData({1}, packets, {cbcs}).error(), ClientError::kRefused);
    daemon_->answerWith({"02 | 01 00000000 0000000000000000 | 01 00000000 0000000000000000"});
    // With one entry per packet, the list follows the packets: its count, then the default entry
    // and the cbcs one.
    ASSERT_TRUE(client_.decryptRawData({1}, packets, {Encryption{}, cbcs}).ok());
    EXPECT_EQ(
        bodyOf(daemon_->lastAnswered()),
        fromHex("0a | 0001 01 | 02 | 00000000 0000000000000000 0000 0000 |"
                "00000000 0000000000000000 0000 0000 | 02 | 01 00 00 0000 | 02 01 09 0002 c0c1"));
}

TEST_F(WidevineClientHelloTest, QueuedRenewalsReachTheHandlerAndItsAnswerTheDaemon) {
    // With a message handler set, the client polls NextMessage (command 0c) before the sample and
    // hands a renewal to the handler. It sends the handler's answer as License for the message's
    // key id, then polls again until the daemon has nothing.
    helloAnswered();
    std::vector<SessionMessage> seen;
    client_.setMessageHandler([&](const SessionMessage& message) {
        seen.push_back(message);
        return std::optional<Bytes>(fromHex("aa55"));
    });
    // Between samples: NextMessage (4) finds a renewal, License (5) hands the
    // answer in, NextMessage (6) finds nothing; then the sample (7).
    daemon_->sendRaw(answer(4, "01 | 0002 aabb | 01 | 0002 7b7d"));
    // The ids follow Hello (2) and its CheckKeys (3): polls take 4 and 6, License 5 and the sample
    // 7.
    daemon_->sendRaw(answer(5, "01"));
    daemon_->sendRaw(answer(6, "00"));
    daemon_->sendRaw(answer(7, "01 | 00000001 | 0000000000000000"));
    Bytes sample = {1};
    Result<> decrypted = client_.decryptSample(fromHex("aabb"), sample, 0, {}, {});
    ASSERT_TRUE(decrypted.ok()) << decrypted.message();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kid, fromHex("aabb"));
    EXPECT_EQ(seen[0].type, SessionMessage::kRenewal);
    EXPECT_EQ(seen[0].body, fromHex("7b7d"));
    const std::vector<Bytes> requests = daemon_->takeQueued();
    // Requests 0 and 1 are the Hello and CheckKeys from helloAnswered; the sample, command 08,
    // goes last.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[2], fromHex("0004 | 0c"));
    EXPECT_EQ(requests[3], fromHex("0005 | 03 | 0002 aabb | 0002 aa55"));
    EXPECT_EQ(requests[4], fromHex("0006 | 0c"));
    EXPECT_EQ(bodyOf(requests[5]).front(), 0x08);

    // Within the poll interval the next sample goes alone.
    daemon_->sendRaw(answer(8, "01 | 00000001 | 0000000000000000"));
    ASSERT_TRUE(client_.decryptSample(fromHex("aabb"), sample, 0, {}, {}).ok());
    // Only the sample: no poll is made this soon after the last one.
    EXPECT_EQ(daemon_->takeQueued().size(), 1u);
}

TEST_F(WidevineClientTest, CInterfaceDecryptsInPlace) {
    int fds[2];
    // The fixture's start is not used; the C user gets fds[0] and the region names directly.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    // Every request gets the DecryptSample answer; InitCdm ignores what
    // follows its id.
    daemon_ = std::make_unique<FakeDaemon>(fds[1]);
    // Flipping one byte in the audio region stands in for decrypting the one-byte sample.
    daemon_->answerWith({"01 00000001 0000000000000007"}, regions_.audio(), 1);
    uint8_t sample[1] = {0x0f};
    EXPECT_EQ(widevine_c_header_user(fds[0], regions_.name(0).c_str(), regions_.name(1).c_str(),
                                     regions_.name(2).c_str(), sample, sizeof sample),
              WIDEVINE_OK);
    EXPECT_EQ(sample[0], 0xf0);
}

// A C handle over the scripted daemon.
class WidevineClientCTest : public WidevineClientTest {
protected:
    // The short timeout is set before adopt, and the connect request is taken so later queues hold
    // only the test's requests.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        daemon_ = std::make_unique<FakeDaemon>(fds[1]);
        handle_ = widevine_client_create();
        ASSERT_NE(handle_, nullptr);
        widevine_client_set_timeout_ms(handle_, static_cast<uint32_t>(kShortTimeout.count()));
        answerFirstRequest(fds[1]);
        ASSERT_EQ(widevine_client_adopt(handle_, fds[0], regions_.name(0).c_str(),
                                        regions_.name(1).c_str(), regions_.name(2).c_str()),
                  WIDEVINE_OK)
            << widevine_client_error(handle_);
        daemon_->takeQueued();
    }

    void TearDown() override {
        // The handle goes before the fixture's client and daemon.
        widevine_client_destroy(handle_);
        WidevineClientTest::TearDown();
    }

    widevine_client* handle_ = nullptr;
};

// The C call reports how many packets the daemon reported on and sets each packet's ok: 1 up to
// the first failure, and 0 for that packet and every later one. On a malformed reply nothing is
// written back, whether count, flags or data, and the last error is set. On success the last error
// is empty.
TEST_F(WidevineClientCTest, DecryptRawDataDecryptsUpToTheFirstFailure) {
    const std::string kOk0 = "01 00000002 000000000000000a";
    const std::string kOk1 = "01 00000003 000000000000000b";
    const std::string kOk2 = "01 00000001 000000000000000c";
    // Preset out-values, so that a flag or count left unwritten shows.
    constexpr int kUnset = -1;
    constexpr size_t kUnsetCount = SIZE_MAX;
    const struct {
        const char* name;
        std::string tail;
        int code;
        size_t reported;
        std::vector<int> ok;
    } rows[] = {
        {"all decrypted", "03 |" + kOk0 + kOk1 + kOk2, WIDEVINE_OK, 3, {1, 1, 1}},
        {"second fails", "03 |" + kOk0 + "| 00", WIDEVINE_OK, 2, {1, 0, 0}},
        {"first fails", "03 | 00", WIDEVINE_OK, 1, {0, 0, 0}},
        {"malformed reply",
         "03 |" + kOk0,
         WIDEVINE_ERR_PROTOCOL,
         kUnsetCount,
         {kUnset, kUnset, kUnset}},
    };
    const Bytes original[] = {{0x01, 0x02}, {0x03, 0x04, 0x05}, {0x06}};
    const uint8_t kid[] = {0xbb};
    const uint8_t iv[] = {0xaa};
    const widevine_subsample entry = {1, 2};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Flipping the bytes in the audio buffer stands in for decryption.
        daemon_->answerWith({row.tail}, regions_.audio(), 6);
        Bytes data[] = {original[0], original[1], original[2]};
        // Fields in order: data, size, pts, IV and its size, subsamples and their count, then ok,
        // preset so an unwritten flag shows.
        widevine_raw_packet packets[] = {
            {data[0].data(), data[0].size(), 10, nullptr, 0, nullptr, 0, kUnset},
            {data[1].data(), data[1].size(), 11, iv, sizeof iv, &entry, 1, kUnset},
            {data[2].data(), data[2].size(), 12, nullptr, 0, nullptr, 0, kUnset},
        };
        size_t reported = kUnsetCount;

        EXPECT_EQ(widevine_client_decrypt_raw_data(handle_, kid, sizeof kid, packets, 3, &reported),
                  row.code);
        EXPECT_EQ(std::string(widevine_client_error(handle_)).empty(), row.code == WIDEVINE_OK);
        EXPECT_EQ(reported, row.reported);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(packets[i].ok, row.ok[i]) << i;
            Bytes expected = original[i];
            if (row.ok[i] == 1) {
                for (uint8_t& byte : expected) {
                    byte ^= 0xff;
                }
            }
            EXPECT_EQ(data[i], expected) << i;
        }
        EXPECT_EQ(bodyOf(daemon_->lastAnswered()),
                  fromHex("0a | 0001 bb | 03 |"
                          "00000002 000000000000000a 0000 0000 |"
                          "00000003 000000000000000b 0001 aa 0001 00000001 00000002 |"
                          "00000001 000000000000000c 0000 0000"));
    }
}

TEST_F(WidevineClientCTest, EncryptionsAreCheckedAndNeedADaemonThatAgreed) {
    uint8_t data[4] = {};
    const uint8_t kid[] = {0xbb};
    // Scheme 3 and a null pointer with 16 bytes claimed are both refused as argument errors.
    widevine_encryption bad = {3, 0, 0, nullptr, 0};
    widevine_encryption noKeyBytes = {WIDEVINE_SCHEME_CBCS, 1, 9, nullptr, 16};
    int hasFrame = 0;
    widevine_frame_report report;
    for (const widevine_encryption* encryption : {&bad, &noKeyBytes}) {
        EXPECT_EQ(widevine_client_decode_video_ex(handle_, data, sizeof data, 0, nullptr, 0,
                                                  nullptr, 0, encryption, &hasFrame, &report),
                  WIDEVINE_ERR_ARGUMENT);
    }
    // No hello: only the default goes.
    const widevine_encryption cbcs = {WIDEVINE_SCHEME_CBCS, 1, 9, nullptr, 0};
    EXPECT_EQ(widevine_client_decrypt_sample_ex(handle_, kid, sizeof kid, data, sizeof data, 0,
                                                nullptr, 0, nullptr, 0, &cbcs),
              WIDEVINE_ERR_UNSUPPORTED);
    // The count after the two pointers covers both arrays: one packet and one default encryption
    // entry for it.
    widevine_raw_packet packet = {data, sizeof data, 0, nullptr, 0, nullptr, 0, 0};
    const widevine_encryption defaults = {WIDEVINE_SCHEME_CENC, 0, 0, nullptr, 0};
    size_t reported = 0;
    // A cenc entry is the default and needs no Hello; the reply reports the 4-byte packet as
    // decrypted.
    daemon_->answerWith({"01 | 01 00000004 0000000000000000"});
    EXPECT_EQ(widevine_client_decrypt_raw_data_ex(handle_, kid, sizeof kid, &packet, &defaults, 1,
                                                  &reported),
              WIDEVINE_OK)
        << widevine_client_error(handle_);
    EXPECT_EQ(reported, 1u);
    // The armed handler consumed the request, and nothing else was sent.
    EXPECT_TRUE(daemon_->takeQueued().empty());
}

TEST_F(WidevineClientCTest, HelloThenAMessageKeptUntilItsBuffersAreLargeEnough) {
    // Hello is answered with revision 1, interface 0a and an empty version; its CheckKeys is
    // answered under id 3.
    daemon_->sendRaw(answer(2, "0001 | 0a | 0000"));
    daemon_->sendRaw(answer(3, ""));
    int supported = 0;
    // Revision 0 until Hello has succeeded.
    EXPECT_EQ(widevine_client_revision(handle_), 0);
    ASSERT_EQ(widevine_client_hello(handle_, &supported), WIDEVINE_OK);
    EXPECT_EQ(supported, 1);
    EXPECT_EQ(widevine_client_revision(handle_), 1);

    // NextMessage, id 4, finds a message of type 1 for key id aabb with a 3-byte body.
    daemon_->sendRaw(answer(4, "01 | 0002 aabb | 01 | 0003 7b7d0a"));
    int has = 0;
    uint8_t type = 0;
    uint8_t kid[2];
    uint8_t body[3];
    size_t kidSize = 0;
    size_t bodySize = 0;
    // A 2-byte body buffer is too small, so the call returns TOO_LARGE and bodySize gives the 3
    // bytes needed.
    EXPECT_EQ(widevine_client_next_message(handle_, &has, &type, kid, sizeof(kid), &kidSize, body,
                                           2, &bodySize),
              WIDEVINE_ERR_TOO_LARGE);
    EXPECT_EQ(bodySize, 3u);
    // The same message again, without asking the daemon.
    ASSERT_EQ(widevine_client_next_message(handle_, &has, &type, kid, sizeof(kid), &kidSize, body,
                                           sizeof(body), &bodySize),
              WIDEVINE_OK);
    EXPECT_EQ(has, 1);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(Bytes(kid, kid + kidSize), fromHex("aabb"));
    EXPECT_EQ(Bytes(body, body + bodySize), fromHex("7b7d0a"));
    // Hello, its CheckKeys and a single NextMessage: the second call did not ask the daemon again.
    EXPECT_EQ(daemon_->takeQueued().size(), 3u);

    // Reason 02 after a failed status becomes WIDEVINE_ERR_NO_KEY in C.
    daemon_->answerWith({"00 | 02"});
    uint8_t sample[1] = {0};
    widevine_subsample none{};
    EXPECT_EQ(widevine_client_decrypt_sample(handle_, kid, sizeof(kid), sample, sizeof(sample), 0,
                                             nullptr, 0, &none, 0),
              WIDEVINE_ERR_NO_KEY);
}

TEST_F(WidevineClientCTest, PictureInitDataFrameAndLicenseHelpers) {
    // 5x3 at stride 6: Y 6*3 bytes, then U and V of 2 rows at stride 3.
    const widevine_frame_report report{36, -5, 6, 5, 3};
    widevine_picture picture{};
    // Same layout as PictureTest's 5x3 case: U at 18, V at 24, chroma stride 3. The timestamp
    // passes through in microseconds, negative as it is.
    ASSERT_EQ(widevine_client_picture(handle_, &report, &picture), WIDEVINE_OK);
    EXPECT_EQ(picture.offsets[1], 18u);
    EXPECT_EQ(picture.offsets[2], 24u);
    EXPECT_EQ(picture.strides[2], 3u);
    EXPECT_EQ(picture.planes[1] - picture.planes[0], 18);
    EXPECT_EQ(picture.timestamp_us, -5);
    const widevine_frame_report outside{0xffffffffu, 0, 6, 5, 3};
    // A size past the region is refused as a protocol error, since the report came from the
    // daemon.
    EXPECT_EQ(widevine_client_picture(handle_, &outside, &picture), WIDEVINE_ERR_PROTOCOL);

    const Bytes kid = fromHex("0102030405060708090a0b0c0d0e0f10");
    uint8_t data[18];
    size_t size = 0;
    // With only 4 bytes of room the call fails, but it still writes the 18 bytes it needs.
    EXPECT_EQ(widevine_pssh_data_for_key_id(kid.data(), kid.size(), data, 4, &size),
              WIDEVINE_ERR_TOO_LARGE);
    EXPECT_EQ(size, 18u);
    ASSERT_EQ(widevine_pssh_data_for_key_id(kid.data(), kid.size(), data, sizeof(data), &size),
              WIDEVINE_OK);
    // Two bytes, the second being 0x10 for the key id's 16 bytes, then the key id.
    EXPECT_EQ(Bytes(data, data + size), fromHex("1210 0102030405060708090a0b0c0d0e0f10"));

    // Only clear headers are read: the second slice's lies in encrypted bytes.
    const uint8_t frame[] = {0, 0, 0, 2, 0x01, 0x9e, 0, 0, 0, 2, 0x01, 0x9f};
    // Two fully clear, length-prefixed 6-byte NAL units, each with header 0x01. In H.264 that is a
    // slice with nal_ref_idc 0, which no other picture refers to.
    const widevine_subsample runs[] = {{6, 0}, {6, 0}};
    // The first 6 bytes are clear and the next 6 encrypted, which hides the second slice's header.
    const widevine_subsample hidden[] = {{6, 6}};
    EXPECT_EQ(widevine_frame_is_disposable(WIDEVINE_CODEC_H264, frame, sizeof frame, runs, 2), 1);
    EXPECT_EQ(widevine_frame_is_disposable(WIDEVINE_CODEC_H264, frame, sizeof frame, nullptr, 0),
              1);
    EXPECT_EQ(widevine_frame_is_disposable(WIDEVINE_CODEC_H264, frame, sizeof frame, hidden, 1), 0);
    // A subsample count with no table, a null frame, or a codec other than H.264 all give 0.
    EXPECT_EQ(widevine_frame_is_disposable(WIDEVINE_CODEC_H264, frame, sizeof frame, nullptr, 1),
              0);
    EXPECT_EQ(widevine_frame_is_disposable(WIDEVINE_CODEC_H264, nullptr, 12, nullptr, 0), 0);
    EXPECT_EQ(widevine_frame_is_disposable(WIDEVINE_CODEC_VP9, frame, sizeof frame, nullptr, 0), 0);

    const std::string challenge = R"({"kids":["AQIDBAUGBwgJCgsMDQ4PEA"],"type":"temporary"})";
    const auto* asked = reinterpret_cast<const uint8_t*>(challenge.data());
    uint8_t license[256];
    // Hex KID:KEY against a JSON challenge; the returned license must contain the expected text
    // for the key.
    EXPECT_EQ(widevine_client_clear_key_license(
                  handle_, "0102030405060708090a0b0c0d0e0f10:00112233445566778899aabbccddeeff",
                  asked, challenge.size(), license, sizeof(license), &size),
              WIDEVINE_OK)
        << widevine_client_error(handle_);
    EXPECT_NE(std::string(license, license + size).find("ABEiM0RVZneImaq7zN3u_w"),
              std::string::npos);
    // A malformed pair is an argument error, while a well-formed pair for another key id is
    // refused.
    EXPECT_EQ(widevine_client_clear_key_license(handle_, "01:02", asked, challenge.size(), license,
                                                sizeof(license), &size),
              WIDEVINE_ERR_ARGUMENT);
    EXPECT_EQ(widevine_client_clear_key_license(
                  handle_, "ffffffffffffffffffffffffffffffff:00112233445566778899aabbccddeeff",
                  asked, challenge.size(), license, sizeof(license), &size),
              WIDEVINE_ERR_REFUSED);
}

// Null buffers with nonzero sizes, a null count out or a null handle are refused before anything
// is sent. The count and every ok flag stay as they were, and the fixed message is set.
TEST_F(WidevineClientCTest, DecryptRawDataRefusesMissingBuffersBeforeSending) {
    const uint8_t kid[] = {0xbb};
    const uint8_t iv[] = {0xaa};
    const widevine_subsample entry = {1, 2};
    using Spoil = void (*)(widevine_raw_packet&);
    const Spoil keep = [](widevine_raw_packet&) {};
    const struct {
        const char* name;
        const uint8_t* kid;
        bool withPackets;
        bool withReported;
        Spoil spoil;  // of the last packet, so that every packet is checked
    } rows[] = {
        {"no count out", kid, true, false, keep},
        {"no packets", kid, false, true, keep},
        {"no key id", nullptr, true, true, keep},
        {"no data", kid, true, true, [](widevine_raw_packet& p) { p.data = nullptr; }},
        {"no iv", kid, true, true, [](widevine_raw_packet& p) { p.iv = nullptr; }},
        {"no subsamples", kid, true, true, [](widevine_raw_packet& p) { p.subsamples = nullptr; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        uint8_t first[] = {0x01, 0x02};
        uint8_t last[] = {0x03};
        widevine_raw_packet packets[] = {
            {first, sizeof first, 10, nullptr, 0, nullptr, 0, -1},
            {last, sizeof last, 11, iv, sizeof iv, &entry, 1, -1},
        };
        // Spoiling only the last packet leaves the first one valid, so the check must cover every
        // packet before any is touched.
        row.spoil(packets[1]);
        size_t reported = SIZE_MAX;
        EXPECT_EQ(widevine_client_decrypt_raw_data(handle_, row.kid, sizeof kid,
                                                   row.withPackets ? packets : nullptr, 2,
                                                   row.withReported ? &reported : nullptr),
                  WIDEVINE_ERR_ARGUMENT);
        EXPECT_STREQ(widevine_client_error(handle_), "invalid argument");
        EXPECT_EQ(reported, SIZE_MAX);
        EXPECT_EQ(packets[0].ok, -1);
        EXPECT_TRUE(daemon_->takeQueued().empty());
    }
    size_t reported = SIZE_MAX;
    EXPECT_EQ(widevine_client_decrypt_raw_data(nullptr, kid, sizeof kid, nullptr, 0, &reported),
              WIDEVINE_ERR_ARGUMENT);

    // Absent buffers of size zero are no misuse.
    daemon_->answerWith({"00"});
    // No key id with size 0 and no packets with count 0 make a valid empty call, which the armed
    // daemon answers with a count of 00.
    EXPECT_EQ(widevine_client_decrypt_raw_data(handle_, nullptr, 0, nullptr, 0, &reported),
              WIDEVINE_OK)
        << widevine_client_error(handle_);
    EXPECT_EQ(reported, 0u);
}

TEST_F(WidevineClientCTest, CHeaderUserDecryptsRawData) {
    // One packet of one byte, flipped in the audio region as its decryption; the request pins what
    // the C user sends.
    daemon_->answerWith({"01 | 01 00000001 0000000000000007"}, regions_.audio(), 1);
    uint8_t sample[1] = {0x0f};
    int ok = -1;
    size_t reported = 0;
    EXPECT_EQ(widevine_c_raw_data_user(handle_, sample, sizeof sample, &ok, &reported),
              WIDEVINE_OK);
    EXPECT_EQ(sample[0], 0xf0);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(reported, 1u);
    EXPECT_EQ(bodyOf(daemon_->lastAnswered()),
              fromHex("0a | 0002 aabb | 01 | 00000001 0000000000000007 | 0002 0102 | 0001 | "
                      "00000001 00000001"));
}

// WIDEVINE_CLIENT_STATS: what a handle appends to the file when it goes.
struct StatsFile {
    // A kind line gives a request kind's count, then its exchange and wait times in milliseconds.
    struct Kind {
        uint64_t count = 0;
        double exchangeMs = 0;
        double waitedMs = 0;
    };
    // A request line gives the kind and four nanosecond times on the monotonic clock: entered,
    // locked, sent and done.
    struct Request {
        std::string kind;
        int64_t entered, locked, sent, done;
    };
    std::map<std::string, Kind> kinds;
    std::vector<Request> requests;
    size_t reports = 0;  // one per handle

    // Lines with other tags are skipped, and a missing file reads as empty, with no reports.
    static StatsFile read(const std::string& path) {
        StatsFile file;
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string tag;
            words >> tag;
            if (tag == "kind") {
                std::string name;
                Kind kind;
                words >> name >> kind.count >> kind.exchangeMs >> kind.waitedMs;
                file.kinds[name] = kind;
            } else if (tag == "request") {
                Request request;
                words >> request.kind >> request.entered >> request.locked >> request.sent >>
                    request.done;
                file.requests.push_back(request);
            } else if (tag == "end") {
                ++file.reports;
            }
        }
        return file;
    }
};

int64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // CLOCK_MONOTONIC in nanoseconds, the clock the request times are compared with.
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

class WidevineClientStatsTest : public WidevineClientTest {
protected:
    void SetUp() override {
        // The pid keeps concurrent test processes off the same file, and removing it first leaves
        // only this test's report in it. The variable is set before start makes the client.
        path_ = testing::TempDir() + "wvclientstats-" + std::to_string(::getpid());
        std::remove(path_.c_str());
        ::setenv("WIDEVINE_CLIENT_STATS", path_.c_str(), 1);
    }
    void TearDown() override {
        // The client is destroyed before the variable goes, so its report reaches path_ before the
        // file is removed.
        WidevineClientTest::TearDown();
        ::unsetenv("WIDEVINE_CLIENT_STATS");
        std::remove(path_.c_str());
    }
    // The file, once the client has gone.
    StatsFile report() {
        // Destroying the client appends its report.
        client_ = WidevineClient();
        return StatsFile::read(path_);
    }

    std::string path_;
};

TEST_F(WidevineClientStatsTest, EachRequestIsCountedUnderItsKindAndListedInOrder) {
    // Connect, the first CheckKeys, is counted as a kind of its own and listed first. Requests are
    // listed in the order made, each with entered ≤ locked ≤ sent ≤ done, and each entered no
    // earlier than the previous done.
    start();
    daemon_->answerWith({"00"});
    ASSERT_TRUE(client_.initCdm().ok());
    ASSERT_TRUE(client_.decodeVideo({1}, 0, {}, {}).ok());
    ASSERT_TRUE(client_.drainVideo().ok());
    ASSERT_TRUE(client_.drainVideo().ok());
    ASSERT_TRUE(client_.resetVideoDecoder().ok());
    // Unanswered before Hello: counted as it goes out.
    ASSERT_TRUE(client_.license({1}, {2}).ok());
    const StatsFile file = report();

    EXPECT_EQ(file.reports, 1u);
    const std::vector<std::pair<std::string, uint64_t>> counts = {
        {"Connect", 1},    {"InitCdm", 1},           {"DecodeVideo", 1},
        {"DrainVideo", 2}, {"ResetVideoDecoder", 1}, {"License", 1},
    };
    EXPECT_EQ(file.kinds.size(), counts.size());
    std::vector<std::string> order;
    for (const auto& [kind, count] : counts) {
        EXPECT_EQ(file.kinds.count(kind) != 0 ? file.kinds.at(kind).count : 0, count) << kind;
        // Expands the counts into the expected order, which matches the calls because each kind's
        // calls were made back to back.
        order.insert(order.end(), count, kind);
    }
    ASSERT_EQ(file.requests.size(), order.size());
    int64_t previous = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        const StatsFile::Request& request = file.requests[i];
        EXPECT_EQ(request.kind, order[i]);
        EXPECT_LE(previous, request.entered) << i;
        EXPECT_LE(request.entered, request.locked) << i;
        EXPECT_LE(request.locked, request.sent) << i;
        EXPECT_LE(request.sent, request.done) << i;
        previous = request.done;
    }
}

// A request that fails still held the connection: it is counted.
TEST_F(WidevineClientStatsTest, ATimedOutRequestIsCounted) {
    start();
    EXPECT_EQ(client_.initCdm().error(), ClientError::kTimeout);
    const StatsFile file = report();
    ASSERT_EQ(file.kinds.count("InitCdm"), 1u);
    EXPECT_EQ(file.kinds.at("InitCdm").count, 1u);
    // requests[0] is Connect, and the timed-out InitCdm comes second.
    ASSERT_EQ(file.requests.size(), 2u);
    EXPECT_EQ(file.requests[1].kind, "InitCdm");
    // The wait for the reply is in the exchange.
    EXPECT_GT(file.requests[1].done, file.requests[1].sent);
}

TEST_F(WidevineClientStatsTest, ACallWaitsBehindAnotherThreadsCall) {
    // InitCdm takes id 2 and holds the connection while its reply is withheld. ResetVideoDecoder,
    // on another thread, waits behind it, and the replies to ids 2 and 3 then release both.
    start(kForever);
    std::thread first([&] { EXPECT_TRUE(client_.initCdm().ok()); });
    daemon_->awaitRequest();  // the first call holds the connection
    std::thread second([&] { EXPECT_TRUE(client_.resetVideoDecoder().ok()); });
    // Not needed for the outcome, only for a wait worth the name.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    daemon_->sendRaw(answer(2, ""));
    daemon_->sendRaw(answer(3, ""));
    first.join();
    second.join();
    const StatsFile file = report();

    ASSERT_EQ(file.requests.size(), 3u);
    const StatsFile::Request& held = file.requests[1];
    const StatsFile::Request& waiting = file.requests[2];
    ASSERT_EQ(held.kind, "InitCdm");
    ASSERT_EQ(waiting.kind, "ResetVideoDecoder");
    // The waiting call took the lock no earlier than the held call finished.
    EXPECT_GE(waiting.locked, held.done);
    // The wait is the waiting call's, as long as it was.
    EXPECT_NEAR(file.kinds.at("ResetVideoDecoder").waitedMs,
                static_cast<double>(waiting.locked - waiting.entered) / 1e6, 0.002);
    // The held call waited only for a free lock, and its wait is reported the same way.
    EXPECT_NEAR(file.kinds.at("InitCdm").waitedMs,
                static_cast<double>(held.locked - held.entered) / 1e6, 0.002);
}

TEST_F(WidevineClientStatsTest, WithoutTheVariableOrARequestNothingIsWritten) {
    // A handle that never reached the daemon, such as a license fetcher's.
    widevine_client* unconnected = widevine_client_create();
    ASSERT_NE(unconnected, nullptr);
    // The variable enables stats, yet a handle that made no request writes no file.
    EXPECT_EQ(widevine_client_stats_enabled(unconnected), 1);
    widevine_client_destroy(unconnected);
    EXPECT_FALSE(std::ifstream(path_).is_open());

    ::unsetenv("WIDEVINE_CLIENT_STATS");
    // A client made without the variable writes nothing, even after a request.
    start();
    daemon_->answerWith({""});
    ASSERT_TRUE(client_.initCdm().ok());
    report();
    EXPECT_FALSE(std::ifstream(path_).is_open());
}

// A C caller that serialises its calls under a lock of its own (the GStreamer
// plugin's session) tells when it began waiting for it.
TEST_F(WidevineClientStatsTest, ACallersOwnLockCountsForItsNextCallOnly) {
    // Built through the C interface, which accepts a wait mark; the fixture's client_ is not used.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    daemon_ = std::make_unique<FakeDaemon>(fds[1]);
    answerFirstRequest(fds[1]);
    widevine_client* handle = widevine_client_create();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(widevine_client_adopt(handle, fds[0], regions_.name(0).c_str(),
                                    regions_.name(1).c_str(), regions_.name(2).c_str()),
              WIDEVINE_OK);
    daemon_->answerWith({""});
    // Waiting since the clock's start: as long as the machine has been up.
    const int64_t upNs = monotonicNs();
    // The mark, 1 ns on the monotonic clock, stands for when the caller began waiting for its own
    // lock.
    widevine_client_stats_wait_began(handle, 1);
    EXPECT_EQ(widevine_client_init_cdm(handle), WIDEVINE_OK);
    EXPECT_EQ(widevine_client_reset_video_decoder(handle), WIDEVINE_OK);
    widevine_client_destroy(handle);
    const StatsFile file = StatsFile::read(path_);

    ASSERT_EQ(file.requests.size(), 3u);
    EXPECT_EQ(file.requests[1].kind, "InitCdm");
    // The mark replaced InitCdm's entered time, so its wait counts from 1 ns.
    EXPECT_EQ(file.requests[1].entered, 1);
    EXPECT_GE(file.kinds.at("InitCdm").waitedMs, static_cast<double>(upNs - 1) / 1e6 - 0.001);
    // The mark was taken: the next call waited only for the lock.
    EXPECT_LT(file.kinds.at("ResetVideoDecoder").waitedMs, static_cast<double>(upNs) / 2e6);
}

TEST(WidevineClientC, ErrorsCarryCodeAndMessage) {
    // Not connected gives both the code and a non-empty message, and connecting to an absent
    // socket gives the same code.
    widevine_client* client = widevine_client_create();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(widevine_client_init_cdm(client), WIDEVINE_ERR_NOT_CONNECTED);
    EXPECT_STRNE(widevine_client_error(client), "");
    EXPECT_EQ(widevine_client_connect(client, "/tmp/wvclienttest-no-such-socket"),
              WIDEVINE_ERR_NOT_CONNECTED);
    widevine_client_destroy(client);
}

TEST(WidevineClientC, EachThreadReadsItsOwnLastError) {
    // The last error is kept per thread: a new thread sees an empty one, its own argument error
    // names KID:KEY, and the main thread still reads its not-connected message.
    widevine_client* client = widevine_client_create();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(widevine_client_init_cdm(client), WIDEVINE_ERR_NOT_CONNECTED);
    std::string other;
    std::thread([&] {
        uint8_t license[8];
        size_t size = 0;
        EXPECT_STREQ(widevine_client_error(client), "");
        EXPECT_EQ(widevine_client_clear_key_license(client, "bad", nullptr, 0, license,
                                                    sizeof license, &size),
                  WIDEVINE_ERR_ARGUMENT);
        other = widevine_client_error(client);
    }).join();
    EXPECT_STREQ(widevine_client_error(client), "not connected to the daemon");
    EXPECT_NE(other.find("KID:KEY"), std::string::npos) << other;
    widevine_client_destroy(client);
}

}  // namespace
}  // namespace widevine
