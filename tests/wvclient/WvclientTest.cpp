/*
 * Unit tests for the wvclient tool's pieces: command-line parsing, reading a VP9 frame header into
 * a codec config, nearest-rank latency percentiles, and OutputFile. OutputFile writes to a
 * temporary file and puts it in the target's place only on commit. Each table-driven test runs its
 * rows in a loop and attaches the row's arguments or name to every failure. The OutputFile tests
 * share a fixture that makes a fresh directory under /tmp for each test, lists and reads what is
 * in it, and removes its files and the directory afterwards.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/UniqueFd.h"
#include "tests/support/Hex.h"
#include "tools/wvclient/Latencies.h"
#include "tools/wvclient/OutputFile.h"
#include "tools/wvclient/PlayOptions.h"
#include "tools/wvclient/Vp9FrameFormat.h"

namespace {

// Every case is parsed from scratch, and parsing and its reason are checked together: a refused
// case must leave a reason in problem, and an accepted one must leave it empty. The help cases
// show three things. A help flag ends parsing with success even with no input or license. An error
// met before the help flag still refuses. A "-h" consumed as the value of --y4m is only a file
// name.
TEST(PlayOptionsTest, ParsesOrRefusesWithAReason) {
    const std::string kid = "0102030405060708090a0b0c0d0e0f10";
    const std::string key = "00112233445566778899aabbccddeeff";
    struct Case {
        std::vector<std::string> args;
        bool accepted;
        bool help = false;
        // recover defaults to true, which is what every case expects unless --no-recover is the
        // last of the pair given.
        bool recover = true;
    };
    const Case cases[] = {
        {{"in.mp4", "--key", kid + ":" + key}, true},
        {{"--license-url", "http://127.0.0.1:8080/", "in.mp4", "--frames", "10", "--bench"}, true},
        {{"in.mp4"}, false},                                                          // no license
        {{"in.mp4", "--key", kid + ":" + key, "--license-url", "http://x/"}, false},  // both
        {{"--key", kid + ":" + key}, false},                                          // no input
        {{"in.mp4", "--key", kid}, false},                                            // no key
        {{"in.mp4", "--key", kid + ":" + key.substr(2)}, false},                      // short key
        {{"in.mp4", "--key", kid + ":" + key.substr(0, 30) + "zz"}, false},           // not hex
        {{"in.mp4", "--key", kid + ":" + key, "--frames", "-1"}, false},
        {{"in.mp4", "--key", kid + ":" + key, "--frames", "10x"}, false},
        {{"in.mp4", "--key", kid + ":" + key, "--y4m"}, false},  // no value
        {{"in.mp4", "--key", kid + ":" + key, "--speed"}, false},
        {{"in.mp4", "other.mp4", "--key", kid + ":" + key}, false},
        {{"--help"}, true, true},  // no input or license needed
        {{"in.mp4", "-h", "--speed"}, true, true},
        {{"--speed", "--help"}, false},  // a mistake before it is still one
        {{"in.mp4", "--key", kid + ":" + key, "--y4m", "-h"}, true},  // a file named -h
        {{"in.mp4", "--key", kid + ":" + key, "--no-recover"}, true, false, false},
        {{"in.mp4", "--key", kid + ":" + key, "--no-recover", "--recover"}, true},  // last wins
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        // argv needs char*, so the strings are copied into a mutable vector that outlives argv.
        // The pointers come from data() and stay valid because args is never resized afterwards.
        std::vector<std::string> args = c.args;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        wvclient::PlayOptions options;
        std::string problem;
        // Every element is an argument, with no program name in front, as the {"--help"} case
        // shows by expecting help to be set.
        const bool parsed = wvclient::parsePlayOptions(static_cast<int>(argv.size()), argv.data(),
                                                       options, problem);
        // The joined arguments make a failing case recognisable in the output.
        std::string line;
        for (const std::string& arg : c.args) {
            line += arg + " ";
        }
        EXPECT_EQ(parsed, c.accepted) << line << problem;
        EXPECT_EQ(problem.empty(), c.accepted) << line;
        EXPECT_EQ(options.help, c.help) << line;
        EXPECT_EQ(options.recover, c.recover) << line;
    }
}

// The first bytes of frames libvpx-vp9 coded; the header is clear even in an
// encrypted sample, and without a vpcC record from libavformat it is where
// the profile comes from.
TEST(Vp9FrameFormatTest, KeyFramesSayProfileDepthAndSubsampling) {
    struct Row {
        const char* name;
        const char* frame;
        bool read;
        int profile, bitDepth, chroma;  // chroma as vpcC numbers it
        bool fullRange;
    } rows[] = {
        {"profile 0, 4:2:0", "82498342 0013f00b", true, 0, 8, 1, false},
        {"profile 1, 4:4:4", "a2498342 00027e01", true, 1, 8, 3, false},
        {"profile 1, 4:2:2", "a2498342 08007e00", true, 1, 8, 2, false},
        {"profile 1, RGB", "a2498342 e013f00b", true, 1, 8, 3, true},
        {"profile 2, 10 bits", "92498342 0009f805", true, 2, 10, 1, false},
        {"profile 3, 12 bits 4:4:4", "b124c1a1 40009f80", true, 3, 12, 3, false},
        {"profile 3, 10 bits 4:2:2", "b124c1a1 02001f80", true, 3, 10, 2, false},
        // Only the profile: the rest is left as it was.
        {"an inter frame", "84008049", true, 0, 7, 0, false},
        {"a key frame cut inside its sync code", "a24983", true, 1, 7, 0, false},
        {"no frame marker", "02498342 0013f00b", false, 9, 7, 0, false},
        {"empty", "", false, 9, 7, 0, false},
    };
    // Each row starts from a config as if an earlier record had said profile 9, depth 7,
    // subsampling 0, so the expected values show which fields a row leaves untouched. An inter
    // frame or a key frame cut short still yields the profile and returns true. A frame without
    // the marker, or an empty one, is refused and changes nothing.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        widevine::VpCodecConfig config;
        config.profile = 9;  // what the record said before
        config.bitDepth = 7;
        config.chromaSubsampling = 0;
        const std::vector<uint8_t> frame = testing_support::fromHex(row.frame);
        EXPECT_EQ(wvclient::readVp9FrameFormat(frame.data(), frame.size(), config), row.read);
        EXPECT_EQ(config.profile, row.profile);
        EXPECT_EQ(config.bitDepth, row.bitDepth);
        EXPECT_EQ(config.chromaSubsampling, row.chroma);
        EXPECT_EQ(config.fullRange, row.fullRange);
    }
}

TEST(LatenciesTest, NearestRankPercentiles) {
    wvclient::Latencies latencies;
    // With no samples the percentile is 0 rather than an error.
    EXPECT_EQ(latencies.percentile(50), 0);
    // Samples go in from 100 down to 1, so the expected values require ranking by value, not by
    // insertion order.
    for (int ms = 100; ms >= 1; --ms) {
        latencies.add(std::chrono::milliseconds(ms));
    }
    // Nearest rank over 100 samples: rank ceil(0.50 × 100) = 50, so the 50th smallest, 50 ms;
    // likewise 99 ms at the 99th percentile and the largest at the 100th.
    EXPECT_DOUBLE_EQ(latencies.percentile(50), 50);
    EXPECT_DOUBLE_EQ(latencies.percentile(99), 99);
    EXPECT_DOUBLE_EQ(latencies.percentile(100), 100);
    // With 101 samples the 99th percentile's rank is ceil(0.99 × 101) = 100, so the answer is the
    // 100th smallest, 100 ms, not the new 1000 ms outlier.
    latencies.add(std::chrono::milliseconds(1000));
    EXPECT_DOUBLE_EQ(latencies.percentile(99), 100);
}

// A scratch directory, removed with what is left in it.
class OutputFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern names the created
        // directory. A fatal failure here keeps the test body from running.
        char pattern[] = "/tmp/wvclient-output-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Files go first because rmdir only removes an empty directory.
        clear();
        ::rmdir(dir_.c_str());
    }

    void clear() const {
        for (const std::string& name : names()) {
            ::unlink((dir_ + "/" + name).c_str());
        }
    }
    // Every entry except . and .. is listed, so a leftover temporary file or link shows up in the
    // comparisons. An unopenable directory gives an empty set.
    std::set<std::string> names() const {
        std::set<std::string> found;
        if (DIR* dir = ::opendir(dir_.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    found.insert(name);
                }
            }
            ::closedir(dir);
        }
        return found;
    }
    // The file's contents; nullopt when there is none.
    std::optional<std::string> read(const std::string& name) const {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void write(const std::string& name, const std::string& text, mode_t mode) const {
        // The unnamed ofstream is destroyed at the end of the statement, which flushes and closes
        // the file before chmod. chmod then sets the exact mode whatever the umask is.
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
        ASSERT_EQ(::chmod((dir_ + "/" + name).c_str(), mode), 0);
    }

    std::string dir_;
};

TEST_F(OutputFileTest, TakesTheTargetsPlaceOnlyWhenCommitted) {
    // Under umask 022 a newly created target should get 0644, while an existing one was set to
    // 0640. The expected modes therefore tell whether commit kept the old file's permissions. The
    // previous umask is restored at the end.
    const mode_t mask = ::umask(022);
    enum class Before { kNothing, kFile, kLink };
    struct Case {
        const char* name;
        Before before;
        bool commit;
        std::optional<std::string> after;  // the target's contents at the end
        mode_t mode;                       // and its permissions
    };
    const Case cases[] = {
        {"new file", Before::kNothing, true, "new", 0644},
        {"new file, failed run", Before::kNothing, false, std::nullopt, 0},
        {"older file", Before::kFile, true, "new", 0640},
        {"older file, failed run", Before::kFile, false, "old", 0640},
        {"link to a file", Before::kLink, true, "new", 0640},
        {"link to a file, failed run", Before::kLink, false, "old", 0640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty directory.
        clear();
        std::set<std::string> expected;
        std::string path = dir_ + "/out";
        if (c.before != Before::kNothing) {
            write("out", "old", 0640);
            expected.insert("out");
        }
        if (c.before == Before::kLink) {
            // The link is relative, so it resolves inside dir_. OutputFile is given the link's
            // path, and the file behind it is "out".
            ASSERT_EQ(::symlink("out", (dir_ + "/link").c_str()), 0);
            expected.insert("link");
            path = dir_ + "/link";
        }
        {
            // The block ends before the names check, so OutputFile's destructor has run by then
            // and any uncommitted temporary file must already be gone.
            wvclient::OutputFile file;
            std::string problem;
            ASSERT_TRUE(file.open(path, problem)) << problem;
            std::fputs("new", file.get());
            // Closing finishes the writing, but, as the check below requires, does not yet touch
            // the target.
            ASSERT_TRUE(file.close(problem)) << problem;
            // Nothing reaches the target before the commit.
            EXPECT_EQ(read("out"), c.before == Before::kNothing
                                       ? std::nullopt
                                       : std::optional<std::string>("old"));
            if (c.commit) {
                ASSERT_TRUE(file.commit(problem)) << problem;
                // Committing with nothing there creates "out". Through a link, "out" gets the data
                // while the link itself stays a link, as the lstat check below confirms.
                expected.insert("out");
            }
        }
        EXPECT_EQ(names(), expected) << "a temporary file left behind, or a link replaced";
        EXPECT_EQ(read("out"), c.after);
        struct stat status {};
        // Modes are compared only when the target should exist and stat finds it. Masking with
        // 07777 keeps the permission and special bits.
        if (c.after && ::stat((dir_ + "/out").c_str(), &status) == 0) {
            EXPECT_EQ(status.st_mode & 07777, c.mode);
        }
        if (c.before == Before::kLink) {
            EXPECT_EQ(::lstat(path.c_str(), &status), 0);
            EXPECT_TRUE(S_ISLNK(status.st_mode));
        }
    }
    ::umask(mask);
}

TEST_F(OutputFileTest, WritesWhatIsNoRegularFileInPlace) {
    // A pipe, as /dev/null a device, takes the data as it comes and must stay.
    const std::string path = dir_ + "/pipe";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opening the read end first with O_NONBLOCK returns at once, and it lets OutputFile's open
    // for writing succeed without waiting for a reader.
    const widevine::UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    wvclient::OutputFile file;
    std::string problem;
    ASSERT_TRUE(file.open(path, problem)) << problem;
    std::fputs("new", file.get());
    // The three bytes must arrive in the pipe, and afterwards the pipe must still be a FIFO with
    // no other entry beside it, so nothing was renamed over it.
    ASSERT_TRUE(file.commit(problem)) << problem;
    // Zeroed and larger than the 3 bytes expected, so the data read is already a terminated string
    // for EXPECT_STREQ.
    char got[8] = {};
    EXPECT_EQ(::read(reader.get(), got, sizeof(got)), 3);
    EXPECT_STREQ(got, "new");
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_EQ(names(), std::set<std::string>{"pipe"});
}

TEST_F(OutputFileTest, RefusesAPlaceItCannotWriteNamingIt) {
    wvclient::OutputFile file;
    std::string problem;
    // The parent directories do not exist. The reason must include the path, and nothing, not even
    // a temporary file, may be created.
    const std::string path = dir_ + "/no/such/dir/out";
    EXPECT_FALSE(file.open(path, problem));
    EXPECT_NE(problem.find(path), std::string::npos) << problem;
    EXPECT_TRUE(names().empty());
}

}  // namespace
