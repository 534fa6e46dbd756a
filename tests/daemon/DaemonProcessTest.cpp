/*
 * Starts the daemon binary as a child process under the shared fixture and checks it from outside:
 * the files and shared-memory names it creates and removes, the modes and sizes it gives them, its
 * stdout and stderr lines, its exit status, and the replies a client gets over its socket. Startup
 * tests cover stale leftovers, options, stop signals, a handed-over socket and failures during
 * setup. Serving tests send wire requests through Client and pair each with a following DrainVideo
 * whose reply marks that the earlier request is done. freeze and thaw queue several requests
 * before the daemon reads any, and waitUntilAsleep shows where the daemon is blocked in the
 * kernel.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/daemon/DaemonTestFixture.h"

using namespace daemontest;
using wire::Command;

namespace {

// Path that systemd-socket-activate listens on and hands to the daemon; unlike wire::kSocketPath,
// the daemon must neither create nor remove it.
const std::string kActivationSocket = "/var/run/activation_socket";

// Sixteen bytes sent as the key id in every request below that carries one.
const Bytes kKid = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                    0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// lstat rather than stat, so a symlink at the path is not taken for the socket it points to.
bool isSocket(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Leaves a region behind as a crashed run would: wrong size, readable by all.
void leaveStaleRegion(const char* name) {
    // Size 10 and mode 0644 both differ from what the daemon must produce, so a daemon that reused
    // the region instead of replacing it would fail the size and mode checks. The ASSERTs return
    // only from this void helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test
    // too.
    const int fd = ::shm_open(name, O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::ftruncate(fd, 10), 0);
    ::close(fd);
}

// poll or ppoll: the daemon waits in poll(), which some C libraries make ppoll.
bool isPoll(long call) {
#ifdef SYS_poll
    // SYS_poll is only compared where the system headers define it; otherwise only SYS_ppoll
    // counts.
    if (call == SYS_poll) {
        return true;
    }
#endif
    return call == SYS_ppoll;
}

// Appends the bytes as they are, with no length before them as bytes16 writes, to build a field
// whose stated length does not match what follows.
void raw(wire::ByteWriter& writer, const Bytes& bytes) {
    for (uint8_t byte : bytes) {
        writer.u8(byte);
    }
}

// Two names over the same fixture, grouping tests of setup and shutdown apart from tests of
// request handling.
class DaemonStartupTest : public DaemonTest {};
class DaemonServingTest : public DaemonTest {};

// The regular file left at the socket path must be removed and replaced by a listening socket.
TEST_F(DaemonStartupTest, ReplacesStaleSocketFileAndAcceptsOnlyAfterWaiting) {
    { std::ofstream(wire::kSocketPath) << "left by an earlier run"; }
    ASSERT_TRUE(exists(wire::kSocketPath));

    DaemonProcess daemon;
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine(Stream::kOut, kWaiting));
    EXPECT_TRUE(isSocket(wire::kSocketPath));
    // Blocked in its wait for a client: nothing more until one comes.
    ASSERT_TRUE(daemon.waitUntilAsleep([](const DaemonProcess::Asleep&) { return true; }));
    EXPECT_EQ(daemon.count(Stream::kOut, kConnected), 0u);

    Client client;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(daemon.waitForLine(Stream::kOut, kConnected));
    // Exactly these two lines and an empty stderr: accepting a client logs nothing else.
    EXPECT_EQ(daemon.lines(Stream::kOut), (std::vector<std::string>{kWaiting, kConnected}));
    EXPECT_TRUE(daemon.lines(Stream::kErr).empty());

    client.close();
    EXPECT_TRUE(exitedNormally(daemon.waitForExit()));
}

TEST_F(DaemonStartupTest, OnlyAChangedDecryptPauseIsLogged) {
    // Expected first line when the pause is 0, whether set by option or by environment.
    const std::string kPauseZero = "Pausing 0 ms before each CDM decrypt call, not the default 5";
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        std::vector<std::string> lines;
    } cases[] = {
        {{}, {}, {kWaiting}},
        // As the shipped service starts it.
        {{"--decrypt-pause-ms", "5"}, {}, {kWaiting}},
        {{"--decrypt-pause-ms", "0"}, {}, {kPauseZero, kWaiting}},
        {{}, {"WIDEVINED_DECRYPT_PAUSE_MS=0"}, {kPauseZero, kWaiting}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments) +
                     ::testing::PrintToString(c.environment));
        // SetUp clears once per test, but each case starts a new daemon that creates the socket
        // and regions again, so the directories are cleared before every case.
        clearPrivateDirectories();
        DaemonProcess::Options options;
        options.arguments = c.arguments;
        options.environment = c.environment;
        DaemonProcess daemon(options);
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(daemon.waitForLine(Stream::kOut, kWaiting));
        EXPECT_EQ(daemon.lines(Stream::kOut), c.lines);
        // No client ever connects, so SIGTERM is what ends this daemon; the test also needs it to
        // exit with status 0.
        ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
        EXPECT_TRUE(exitedNormally(daemon.waitForExit()));
    }
}

TEST_F(DaemonStartupTest, ClientThatLeavesAtOnceEndsDaemonAndRemovesNames) {
    DaemonProcess daemon;
    Client client;
    ASSERT_TRUE(startAndConnect(daemon, client));
    for (const Region& region : kRegions) {
        EXPECT_TRUE(exists(shmPath(region.name))) << region.name;
    }

    client.close();
    EXPECT_TRUE(exitedNormally(daemon.waitForExit()));
    for (const Region& region : kRegions) {
        EXPECT_FALSE(exists(shmPath(region.name))) << region.name;
    }
    EXPECT_FALSE(exists(wire::kSocketPath));
}

TEST_F(DaemonStartupTest, RegionsHaveFixedSizesAndNoAccessForOthers) {
    // A stale region must be replaced, not reused with its size and mode.
    ASSERT_NO_FATAL_FAILURE(leaveStaleRegion("/wvVideoInput"));

    DaemonProcess::Options options;
    // Neither a umask of 0 nor a shell's 022 may change the modes.
    options.umask = 0;
    DaemonProcess daemon(options);
    Client client;
    ASSERT_TRUE(startAndConnect(daemon, client));

    for (const Region& region : kRegions) {
        SCOPED_TRACE(region.name);
        const int fd = ::shm_open(region.name, O_RDONLY, 0);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        struct stat info;
        ASSERT_EQ(::fstat(fd, &info), 0);
        ::close(fd);
        // Each region's size must match its fixed size in kRegions; for the stale video input
        // region that means replacing its 10 bytes.
        EXPECT_EQ(info.st_size, region.size);
        // 0660: read and write for owner and group, nothing for others; printed in octal when it
        // differs.
        EXPECT_EQ(info.st_mode & 0777, 0660u) << std::oct << (info.st_mode & 0777);
    }
    struct stat socket;
    ASSERT_EQ(::stat(wire::kSocketPath, &socket), 0);
    // stat follows a symlink here, unlike isSocket; the mode of the socket file must also be 0660.
    EXPECT_EQ(socket.st_mode & 0777, 0660u) << std::oct << (socket.st_mode & 0777);

    client.close();
    EXPECT_TRUE(exitedNormally(daemon.waitForExit()));
}

TEST_F(DaemonStartupTest, StopSignalShutsDownCleanlyWhileWaitingOrServing) {
    const struct {
        int signal;
        const char* name;
        bool serving;
    } cases[] = {
        {SIGTERM, "SIGTERM", false},
        {SIGTERM, "SIGTERM", true},
        {SIGINT, "SIGINT", true},
        {SIGHUP, "SIGHUP", false},
    };
    // Cases cover SIGTERM both while waiting and while serving, SIGINT while serving and SIGHUP
    // while waiting.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.serving ? " serving" : " waiting"));
        clearPrivateDirectories();
        DaemonProcess daemon;
        Client client;
        if (c.serving) {
            // One CheckKeys round trip first, so the signal arrives once the daemon is inside its
            // request loop rather than only connected.
            ASSERT_TRUE(startAndConnect(daemon, client));
            ASSERT_TRUE(client.send(request(1, Command::kCheckKeys)));
            ASSERT_TRUE(client.receive());
        } else {
            ASSERT_TRUE(daemon.start());
            ASSERT_TRUE(daemon.waitForLine(Stream::kOut, kWaiting));
        }
        ASSERT_EQ(::kill(daemon.pid(), c.signal), 0);
        const ExitStatus status = daemon.waitForExit();
        EXPECT_TRUE(exitedNormally(status)) << status.signal;
        // The signal's name must be logged exactly once, and cleanup must still remove every
        // region and the socket.
        EXPECT_EQ(daemon.count(Stream::kOut, std::string("Received ") + c.name + ", shutting down"),
                  1u);
        for (const Region& region : kRegions) {
            EXPECT_FALSE(exists(shmPath(region.name))) << region.name;
        }
        EXPECT_FALSE(exists(wire::kSocketPath));
    }
}

TEST_F(DaemonStartupTest, HelpAndVersionAnswerWithoutWaitingForAClient) {
    // Expected first line for both --help and -h.
    const std::string kUsage = "Usage: widevined [--help | --version | --cdm-call-timeout SECONDS]";
    const struct {
        std::vector<std::string> arguments;
        int code;
        Stream stream;
        std::string firstLine;
    } cases[] = {
        {{"--help"}, 0, Stream::kOut, kUsage},
        {{"-h"}, 0, Stream::kOut, kUsage},
        {{"--version"}, 0, Stream::kOut, std::string("widevined ") + WIDEVINED_VERSION},
        {{"--frobnicate"}, 2, Stream::kErr, "widevined: unknown option '--frobnicate'"},
        {{"--cdm-call-timeout"},
         2,
         Stream::kErr,
         "widevined: --cdm-call-timeout needs a number of seconds"},
        {{"--cdm-call-timeout", "-1"},
         2,
         Stream::kErr,
         "widevined: --cdm-call-timeout: '-1' is not a number of seconds from 0 to 3600"},
        {{"--decrypt-pause-ms", "1001"},
         2,
         Stream::kErr,
         "widevined: --decrypt-pause-ms: '1001' is not a whole number of milliseconds from 0 to "
         "1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        DaemonProcess::Options options;
        options.arguments = c.arguments;
        DaemonProcess daemon(options);
        ASSERT_TRUE(daemon.start());
        const ExitStatus status = daemon.waitForExit();
        EXPECT_TRUE(status.exited);
        EXPECT_EQ(status.code, c.code);
        const std::vector<std::string> lines = daemon.lines(c.stream);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.firstLine);
        // Nothing was set up.
        EXPECT_FALSE(exists(wire::kSocketPath));
    }
}

TEST_F(DaemonStartupTest, ServesHandedOverSocketWithoutCreatingOrRemovingPaths) {
    DaemonProcess::Options options;
    // The activator creates a sequenced-packet socket at kActivationSocket and starts the daemon
    // on the first connection; -E passes the sanitizer option variables through to the daemon.
    options.wrapper = {"systemd-socket-activate",
                       "--seqpacket",
                       "-l",
                       kActivationSocket,
                       "-E",
                       "ASAN_OPTIONS",
                       "-E",
                       "UBSAN_OPTIONS"};
    DaemonProcess daemon(options);
    ASSERT_TRUE(daemon.start());
    // The activator, not the daemon, prints this on stderr once it listens; connecting earlier
    // could fail.
    ASSERT_TRUE(daemon.waitForLineContaining(Stream::kErr, "Listening on"));

    // The activator starts the daemon on the first connection.
    Client client;
    ASSERT_TRUE(client.connect(kActivationSocket));
    ASSERT_TRUE(daemon.waitForLine(Stream::kOut, kConnected));
    EXPECT_FALSE(exists(wire::kSocketPath));

    ASSERT_TRUE(client.send(request(0x0107, Command::kDrainVideo)));
    // A reply starts with the request's 16-bit id, high byte first, then 0x00: id 0x0107 gives 01
    // 07 00.
    EXPECT_EQ(client.receive(), (Bytes{0x01, 0x07, 0x00}));

    client.close();
    EXPECT_TRUE(exitedNormally(daemon.waitForExit()));
    // After the daemon exits, the handed-over path is still a socket and no path of the daemon's
    // own was ever made.
    EXPECT_TRUE(isSocket(kActivationSocket));
    EXPECT_FALSE(exists(wire::kSocketPath));
}

TEST_F(DaemonStartupTest, SocketThatCannotBeBoundEndsDaemonAndRemovesStaleNames) {
    // unlink cannot remove a directory, so bind finds the path taken.
    ASSERT_EQ(::mkdir(wire::kSocketPath, 0755), 0);
    for (const Region& region : kRegions) {
        ASSERT_NO_FATAL_FAILURE(leaveStaleRegion(region.name));
    }

    DaemonProcess daemon;
    ASSERT_TRUE(daemon.start());
    // Even when setup fails, the daemon must exit with status 0.
    EXPECT_TRUE(exitedNormally(daemon.waitForExit()));

    // Exactly these two lines on stderr and no kWaiting: it gives up before waiting for a client,
    // yet the stale regions left above must be gone.
    EXPECT_EQ(daemon.lines(Stream::kErr), (std::vector<std::string>{
                                              "Can't bind to unix socket",
                                              "Couldn't initialize UNIX socket!",
                                          }));
    EXPECT_EQ(daemon.count(Stream::kOut, kWaiting), 0u);
    for (const Region& region : kRegions) {
        EXPECT_FALSE(exists(shmPath(region.name))) << region.name;
    }
}

TEST_F(DaemonStartupTest, RegionThatCannotBeCreatedEndsDaemonWithoutWaiting) {
    // A read-only /dev/shm for this one daemon, in a namespace of its own.
    DaemonProcess::Options options;
    // unshare -m gives the wrapped shell a mount namespace of its own, so the read-only tmpfs
    // hides /dev/shm from this daemon alone. Under sh -c the first argument after the script
    // becomes $0, so exec "$0" replaces the shell with the command that follows it.
    options.wrapper = {"unshare", "-m", "sh", "-c",
                       "mount -t tmpfs -o ro tmpfs /dev/shm && exec \"$0\""};
    DaemonProcess daemon(options);
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(exitedNormally(daemon.waitForExit()));

    // Creating the video input region is the first thing that fails, and it is the only error
    // logged.
    EXPECT_EQ(daemon.lines(Stream::kErr),
              (std::vector<std::string>{"Error while creating video input"}));
    EXPECT_EQ(daemon.count(Stream::kOut, kWaiting), 0u);
    // The socket it had already created is gone again.
    EXPECT_FALSE(exists(wire::kSocketPath));
}

TEST_F(DaemonServingTest, SecondClientIsNeverServed) {
    DaemonProcess daemon;
    Client first;
    ASSERT_TRUE(startAndConnect(daemon, first));

    Client second;
    // The connection itself succeeds and the request is sent, but the daemon, serving the first
    // client, never reads from this one.
    ASSERT_TRUE(second.connect());
    ASSERT_TRUE(second.send(request(0x0204, Command::kCheckKeys)));

    // Served after the second client's request was sent.
    ASSERT_TRUE(first.send(request(0x0107, Command::kDrainVideo)));
    EXPECT_EQ(first.receive(), (Bytes{0x01, 0x07, 0x00}));

    // The first client's leaving ends the daemon, the second one's connection
    // or not; once it has ended, whatever it would have answered is there.
    first.close();
    EXPECT_TRUE(exitedNormally(daemon.waitForExit()));
    // No reply ever reaches the second client, and no CheckKeys line shows that its request was
    // never read.
    EXPECT_TRUE(second.staysQuiet());
    EXPECT_EQ(daemon.count(Stream::kOut, "Check if we can decrypt KIDs!"), 0u);
}

// A request that ends the daemon's loop, and the stdout lines after kConnected and the stderr
// lines it must leave.
struct LoopEndingCase {
    const char* name;
    Bytes request;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

TEST_F(DaemonServingTest, LoopEndingRequestStopsDaemonBeforeNextRequest) {
    const LoopEndingCase cases[] = {
        {"InitCdm without a loadable library",
         request(0x0101, Command::kInitCdm),
         {"Error: Could not initialize drm library!"},
         {"Couldn't initiailize widevine lib"}},
        {"InitDecrypter with an empty pssh",
         request(0x0102, Command::kInitDecrypter,
                 [](wire::ByteWriter& w) {
                     w.bytes16(kKid);
                     w.bytes16(Bytes{});
                 }),
         {"Got PSSH/DefKID", "ReceivedInitDecrypter | DefaultKID Size: 16 PSSH Size: 0"},
         {"PSSH mustn't be empty!"}},
    };
    for (const LoopEndingCase& c : cases) {
        SCOPED_TRACE(c.name);
        clearPrivateDirectories();
        DaemonProcess daemon;
        Client client;
        ASSERT_TRUE(startAndConnect(daemon, client));

        // Both requests are queued before the daemon reads the first.
        ASSERT_TRUE(daemon.freeze());
        ASSERT_TRUE(client.send(c.request));
        ASSERT_TRUE(client.send(request(0x0204, Command::kCheckKeys)));
        daemon.thaw();

        EXPECT_TRUE(exitedNormally(daemon.waitForExit()));
        // Ended: nothing more can come.
        EXPECT_TRUE(client.staysQuiet());
        // Full stdout is compared: the two connect lines plus the case's own, and nothing after
        // them.
        std::vector<std::string> out = {kWaiting, kConnected};
        out.insert(out.end(), c.out.begin(), c.out.end());
        // In particular no "Check if we can decrypt KIDs!": the next request is never read.
        EXPECT_EQ(daemon.lines(Stream::kOut), out);
        EXPECT_EQ(daemon.lines(Stream::kErr), c.err);
    }
}

// replies lists the replies expected before the sync reply, in order; out and err list only the
// lines this request adds to stdout and stderr.
struct CommandCase {
    const char* name;
    Bytes request;
    std::vector<Bytes> replies;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

TEST_F(DaemonServingTest, CommandsWithoutCdm) {
    // A four-byte pssh, enough to get past the empty-pssh check so that decrypter creation is what
    // fails.
    const Bytes pssh = {0x00, 0x00, 0x00, 0x20};
    const Bytes iv8 = {1, 2, 3, 4, 5, 6, 7, 8};
    // One packet as the requests read it: a u32 size, a u64 of 90000 in the pts position, the
    // eight-byte iv with its length, a count of one, then 16 and size minus 16. For size 100 that
    // pair is 16 and 84, summing to the size.
    auto packet = [&](wire::ByteWriter& w, uint32_t size) {
        w.u32(size);
        w.u64(90000);
        w.bytes16(iv8);
        w.u16(1);
        w.u32(16);
        w.u32(size - 16);
    };
    // Builds a CheckKeys reply: the head bytes, 0x00, the key id's length in one byte, the key id,
    // then 0x00. For head 04 02 and kKid that is 04 02 00 10, the sixteen bytes, then 00.
    auto kidReply = [](std::initializer_list<uint8_t> head, const Bytes& kid) {
        Bytes reply(head);
        reply.push_back(0x00);
        reply.push_back(static_cast<uint8_t>(kid.size()));
        reply.insert(reply.end(), kid.begin(), kid.end());
        reply.push_back(0x00);
        return reply;
    };
    const std::string noDecrypter = "Error while finding decrypter to decrypt raw data";

    const CommandCase cases[] = {
        {"InitDecrypter",
         request(0x0201, Command::kInitDecrypter,
                 [&](wire::ByteWriter& w) {
                     w.bytes16(kKid);
                     w.bytes16(pssh);
                 }),
         {},
         {"Got PSSH/DefKID", "ReceivedInitDecrypter | DefaultKID Size: 16 PSSH Size: 4"},
         {"Fatal error: Could not create decrypter for this defkid"}},
        {"InitDecrypter without its pssh",
         request(0x0202, Command::kInitDecrypter, [&](wire::ByteWriter& w) { w.bytes16(kKid); }),
         {},
         {"Got PSSH/DefKID"},
         {"Error while reading pssh"}},
        {"License",
         request(0x0301, Command::kLicense,
                 [&](wire::ByteWriter& w) {
                     w.bytes16(kKid);
                     w.bytes16(Bytes{0xca, 0xfe});
                 }),
         {},
         {"Got widevine license!"},
         {"Error while finding decrypter!"}},
        {"CheckKeys without key ids",
         request(0x0401, Command::kCheckKeys),
         {Bytes{0x04, 0x01}},
         {"Check if we can decrypt KIDs!"},
         {}},
        {"CheckKeys with a stray last byte",
         request(0x0402, Command::kCheckKeys,
                 [&](wire::ByteWriter& w) {
                     w.bytes16(kKid);
                     w.u8(0x07);
                 }),
         {kidReply({0x04, 0x02}, kKid)},
         {"Check if we can decrypt KIDs!"},
         {}},
        {"CheckKeys with an empty key id and a cut one",
         request(0x0403, Command::kCheckKeys,
                 [&](wire::ByteWriter& w) {
                     w.bytes16(Bytes{});
                     w.u16(16);
                     w.u8(0x10);
                 }),
         {Bytes{0x04, 0x03, 0x00, 0x00, 0x00}},
         {"Check if we can decrypt KIDs!"},
         {}},
        {"InitVideoDecoder",
         request(0x0501, Command::kInitVideoDecoder,
                 [&](wire::ByteWriter& w) {
                     w.u8(2);
                     w.u16(1280);
                     w.u16(720);
                     w.bytes16(Bytes{});
                     w.bytes16(kKid);
                 }),
         {},
         {"[WidevineDaemon] Received init video decoder! Codec=2 w=1280 h=720 extra=0",
          "Error while initializing video decoder"},
         {"[WidevineDaemon] Error while initialising video decoder"}},
        {"InitVideoDecoder without its default kid",
         request(0x0502, Command::kInitVideoDecoder,
                 [&](wire::ByteWriter& w) {
                     w.u8(2);
                     w.u16(1280);
                     w.u16(720);
                     w.bytes16(Bytes{});
                 }),
         {},
         {},
         {}},
        {"DecodeVideo",
         request(0x0601, Command::kDecodeVideo, [&](wire::ByteWriter& w) { packet(w, 100); }),
         {},
         {},
         {"No video decoder found!"}},
        {"DecodeVideo with one of two subsamples",
         request(0x0602, Command::kDecodeVideo,
                 [&](wire::ByteWriter& w) {
                     w.u32(100);
                     w.u64(90000);
                     w.bytes16(iv8);
                     w.u16(2);
                     w.u32(16);
                     w.u32(84);
                 }),
         {},
         {},
         {"Error while reading clearBytes", "No video decoder found!"}},
        {"DecodeVideo cut inside its pts",
         request(0x0603, Command::kDecodeVideo,
                 [&](wire::ByteWriter& w) {
                     w.u32(100);
                     w.u32(0);
                 }),
         {},
         {},
         {"Error while reading pts"}},
        {"DrainVideo",
         request(0x1234, Command::kDrainVideo),
         {Bytes{0x12, 0x34, 0x00}},
         {kNoDecoderDrain},
         {}},
        {"DrainVideo with bytes after it",
         request(0x0702, Command::kDrainVideo, [](wire::ByteWriter& w) { w.u32(0xffffffff); }),
         {Bytes{0x07, 0x02, 0x00}},
         {kNoDecoderDrain},
         {}},
        {"DecryptSample",
         request(0x0801, Command::kDecryptSample,
                 [&](wire::ByteWriter& w) {
                     w.bytes16(kKid);
                     packet(w, 100);
                 }),
         {},
         {},
         {noDecrypter}},
        {"DecryptSample cut inside its iv",
         request(0x0802, Command::kDecryptSample,
                 [&](wire::ByteWriter& w) {
                     w.bytes16(kKid);
                     w.u32(100);
                     w.u64(90000);
                     w.u16(16);
                     raw(w, iv8);
                 }),
         {Bytes{0x08, 0x02, 0x00}},
         {},
         {"eWidevineDaemon: missing iv"}},
        {"ResetVideoDecoder", request(0x0901, Command::kResetVideoDecoder), {}, {}, {}},
        {"DecryptRawData",
         request(0x0a01, Command::kDecryptRawData,
                 [&](wire::ByteWriter& w) {
                     w.bytes16(kKid);
                     w.u8(2);
                     packet(w, 100);
                     packet(w, 200);
                 }),
         {},
         {},
         {noDecrypter}},
        {"DecryptRawData without packets",
         request(0x0a02, Command::kDecryptRawData,
                 [&](wire::ByteWriter& w) {
                     w.bytes16(kKid);
                     w.u8(0);
                 }),
         {},
         {},
         {noDecrypter}},
        // Answered once: the complete first packet must not earn a second reply.
        {"DecryptRawData whose second packet lacks its pts",
         request(0x0a03, Command::kDecryptRawData,
                 [&](wire::ByteWriter& w) {
                     w.bytes16(kKid);
                     w.u8(2);
                     packet(w, 100);
                     w.u32(200);
                 }),
         {Bytes{0x0a, 0x03, 0x00}},
         {},
         {"eWidevineDaemon: missing pts"}},
        {"unknown code 0",
         request(0x0b01, uint8_t{0}),
         {},
         {},
         {std::string("[WidevineDaemon] Unhandled code! ") + '\0'}},
        {"unknown code 200",
         request(0x0b02, uint8_t{200}),
         {},
         {},
         {std::string("[WidevineDaemon] Unhandled code! ") + static_cast<char>(200)}},
        {"two-byte message", Bytes{0x00, 0x07}, {}, {}, {}},
    };

    DaemonProcess daemon;
    Client client;
    ASSERT_TRUE(startAndConnect(daemon, client));

    // Replies leave in request order, so everything before this one's reply
    // answers the request under test, and its log lines are written by then.
    const Bytes syncRequest = request(0xeeee, Command::kDrainVideo);
    const Bytes syncReply = {0xee, 0xee, 0x00};

    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The counts before sending let the comparisons below take only the lines this case added,
        // since one daemon serves every case in turn.
        const size_t outBefore = daemon.lines(Stream::kOut).size();
        const size_t errBefore = daemon.lines(Stream::kErr).size();
        ASSERT_TRUE(client.send(c.request));
        ASSERT_TRUE(client.send(syncRequest));

        std::vector<Bytes> replies;
        for (;;) {
            std::optional<Bytes> reply = client.receive();
            ASSERT_TRUE(reply.has_value()) << "no reply to the follow-up request";
            // Anything received before the sync reply belongs to the request under test; a missing
            // reply fails the case instead of blocking on it.
            if (*reply == syncReply) {
                break;
            }
            replies.push_back(*reply);
        }
        EXPECT_EQ(replies, c.replies);

        const std::vector<std::string> out = daemon.lines(Stream::kOut);
        const std::vector<std::string> err = daemon.lines(Stream::kErr);
        std::vector<std::string> expectedOut = c.out;
        // The sync request adds its own drain line after the case's lines.
        expectedOut.push_back(kNoDecoderDrain);
        EXPECT_EQ(std::vector<std::string>(out.begin() + outBefore, out.end()), expectedOut);
        EXPECT_EQ(std::vector<std::string>(err.begin() + errBefore, err.end()), c.err);
    }

    client.close();
    EXPECT_TRUE(exitedNormally(daemon.waitForExit()));
}

TEST_F(DaemonServingTest, ReplyToVanishedClientIsLoggedAndDaemonExitsNormally) {
    // One way of reaching the daemon: the wrapper to start it under, the path to connect to and
    // the socket type to use.
    struct Case {
        const char* name;
        std::vector<std::string> wrapper;
        std::string path;
        int type;
    };
    // The kernel raises SIGPIPE for a stream socket only; the daemon does not
    // check the type of a socket handed over to it.
    const Case cases[] = {
        {"own sequenced-packet socket", {}, wire::kSocketPath, SOCK_SEQPACKET},
        {"handed-over stream socket",
         {"systemd-socket-activate", "-l", kActivationSocket, "-E", "ASAN_OPTIONS", "-E",
          "UBSAN_OPTIONS"},
         kActivationSocket,
         SOCK_STREAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearPrivateDirectories();
        DaemonProcess::Options options;
        options.wrapper = c.wrapper;
        DaemonProcess daemon(options);
        ASSERT_TRUE(daemon.start());
        if (!c.wrapper.empty()) {
            ASSERT_TRUE(daemon.waitForLineContaining(Stream::kErr, "Listening on"));
        } else {
            ASSERT_TRUE(daemon.waitForLine(Stream::kOut, kWaiting));
        }
        Client client;
        // The client must use the socket type of the path: sequenced-packet for the daemon's own
        // socket, stream for the one the activator hands over.
        ASSERT_TRUE(client.connect(c.path, c.type));
        ASSERT_TRUE(daemon.waitForLine(Stream::kOut, kConnected));

        // The client is gone before the daemon even reads its request.
        ASSERT_TRUE(daemon.freeze());
        ASSERT_TRUE(client.send(request(0xab12, Command::kCheckKeys)));
        // Closed while the daemon is frozen, so the request is still read after thaw but its reply
        // has no one to go to.
        client.close();
        daemon.thaw();

        EXPECT_TRUE(exitedNormally(daemon.waitForExit()));
        // The failed send must be logged exactly once. The two data bytes are the reply id 0xab12,
        // 171 and 18, and the positions past its size print as -. In both cases the daemon must
        // then exit with status 0.
        EXPECT_EQ(daemon.count(Stream::kOut,
                               "UnixSocketClient::send() : ERROR 32! Data Size: 2 "
                               "[0]=171 [1]=18 [2]=- [3]=-"),
                  1u)
            << ::testing::PrintToString(daemon.lines(Stream::kOut));
    }
}

TEST_F(DaemonServingTest, FullReplyQueueBlocksWithoutSpinningOrLosingReplies) {
    // Enough drain replies that the daemon's reply queue fills while nobody reads them.
    constexpr int kRequests = 2000;
    DaemonProcess daemon;
    Client client;
    ASSERT_TRUE(startAndConnect(daemon, client));

    // Sent from a thread of its own: once the daemon stops reading, these block too.
    std::atomic<int> sent{0};
    // The test thread must stay free to watch the daemon; a failed send, as after shutdown, ends
    // the loop early.
    std::thread writer([&] {
        for (int id = 0; id < kRequests; ++id) {
            if (!client.send(request(static_cast<uint16_t>(id), Command::kDrainVideo))) {
                return;
            }
            ++sent;
        }
    });
    // Runs on every exit from the test, ASSERT returns included: shutdown makes a writer blocked
    // in send return, so join does not hang.
    struct Joiner {
        Client& client;
        std::thread& thread;
        ~Joiner() {
            client.shutdown();
            thread.join();
        }
    } joiner{client, writer};

    // Blocked: the daemon sleeps in its wait for room to send, a poll of the
    // client's descriptor alone, well short of the last request. Asleep in
    // the kernel it uses no CPU time; one that spun on the full queue would
    // never be found there.
    auto drains = [&] { return daemon.count(Stream::kOut, kNoDecoderDrain); };
    const auto waitingForRoom = [](const DaemonProcess::Asleep& asleep) {
        // The second argument of poll and ppoll is the number of descriptors, so 1 means the
        // daemon waits on a single descriptor.
        return isPoll(asleep.call) && asleep.args[1] == 1;
    };
    ASSERT_TRUE(daemon.waitUntilAsleep(waitingForRoom))
        << "the daemon never waited for room in the queue";
    const size_t handled = drains();
    // If every reply had fit, the daemon would never have blocked on sending and the test would
    // prove nothing.
    ASSERT_LT(handled, static_cast<size_t>(kRequests))
        << "every reply fit the queue; the daemon never had to wait";
    // Nobody has read a reply since, so it is still there.
    ASSERT_TRUE(daemon.waitUntilAsleep(waitingForRoom, Milliseconds(0)));
    ASSERT_EQ(drains(), handled) << "the daemon was not blocked after all";

    for (int id = 0; id < kRequests; ++id) {
        const std::optional<Bytes> reply = client.receive();
        ASSERT_TRUE(reply.has_value()) << "reply " << id << " is missing";
        // Replies come back in request order and none is lost: id 300 gives 01 2c 00, high byte
        // first.
        ASSERT_EQ(*reply, (Bytes{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x00}))
            << "reply " << id;
    }
    EXPECT_TRUE(client.staysQuiet());
    // Every request was sent once the daemon drained again, and exactly one drain line was logged
    // for each.
    EXPECT_EQ(sent.load(), kRequests);
    EXPECT_EQ(drains(), static_cast<size_t>(kRequests));

    // shutdown rather than close here; the Joiner runs shutdown again when the test ends, before
    // joining the writer.
    client.shutdown();
    EXPECT_TRUE(exitedNormally(daemon.waitForExit()));
}

}  // namespace
