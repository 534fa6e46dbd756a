/*
 * Tests media::CdmFileIoImpl through the cdm::FileIO interface, with RecordingClient logging every
 * callback in the order it arrives. Each test runs in a fresh temporary directory made in SetUp
 * and removed in TearDown. A test builds the object from a base path and calls Open before any
 * Read or Write; the fixture helpers insist that each call delivers exactly one completion of its
 * own kind before returning. The helpers describe, entriesOf and openDescriptors inspect files,
 * directory entries and descriptors after each step. Failure cases, a forked writer killed at set
 * delays, and the static removeStaleTemporaries cleanup are covered last.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cdm/CdmFileIoImpl.h"

namespace {

using cdm::FileIOClient;

// One callback as the test saw it; the raw data pointer and size are kept beside the copy so tests
// can check for nullptr on empty reads and dereference the lent buffer again later.
struct Completion {
    enum Kind { kOpen, kRead, kWrite };
    Kind kind;
    FileIOClient::Status status;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    std::string bytes;  // copied while the data is lent, as the CDM must
};

// Appends every callback in arrival order; tests compare completions.size() before and after a
// call to prove it completed synchronously.
class RecordingClient : public FileIOClient {
public:
    void OnOpenComplete(Status status) override {
        completions.push_back({Completion::kOpen, status, nullptr, 0, {}});
    }
    void OnReadComplete(Status status, const uint8_t* data, uint32_t size) override {
        Completion read{Completion::kRead, status, data, size, {}};
        // An empty read reports nullptr, so bytes is left empty rather than assigned from a null
        // pointer.
        if (data != nullptr) {
            read.bytes.assign(reinterpret_cast<const char*>(data), size);
        }
        completions.push_back(read);
    }
    void OnWriteComplete(Status status) override {
        completions.push_back({Completion::kWrite, status, nullptr, 0, {}});
    }

    std::vector<Completion> completions;
};

// Owns the object the way the CDM does: it ends through Close.
struct CloseFileIo {
    // Ends the object through Close instead of delete, so a reset or scope exit goes through the
    // same teardown path the CDM uses.
    void operator()(cdm::FileIO* io) const { io->Close(); }
};
using FileIoPtr = std::unique_ptr<cdm::FileIO, CloseFileIo>;

// "missing", "directory", or "file:" and the contents.
std::string describe(const std::string& path) {
    // A failed stat of any kind, not only ENOENT, reports "missing"; stat follows symlinks.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return "missing";
    }
    if (S_ISDIR(status.st_mode)) {
        return "directory";
    }
    std::string contents;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        // Reads in 64 KiB chunks until fread returns 0, so an 8 MiB version takes 128 reads; if
        // fopen fails, the result is just "file:".
        char chunk[65536];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            contents.append(chunk, got);
        }
        std::fclose(file);
    }
    return "file:" + contents;
}

void put(const std::string& path, const std::string& contents) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(std::fwrite(contents.data(), 1, contents.size(), file), contents.size());
    ASSERT_EQ(std::fclose(file), 0);
}

// A missing or unreadable directory yields an empty set; tests compare whole sets to prove no
// temporary file was left.
std::set<std::string> entriesOf(const std::string& directory) {
    std::set<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        ::closedir(dir);
    }
    return names;
}

std::set<int> openDescriptors() {
    std::set<int> fds;
    // Without /proc the set is empty, so before and after snapshots compare equal.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    while (const dirent* entry = ::readdir(dir)) {
        // The descriptor that opendir itself holds is skipped via dirfd, so two snapshots differ
        // only in the process's own descriptors.
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(dir)) {
            fds.insert(std::atoi(entry->d_name));
        }
    }
    ::closedir(dir);
    return fds;
}

// nftw callback; with FTW_DEPTH a directory's children are visited first, so remove finds it
// empty, and a nonzero return stops the walk.
int removeEntry(const char* path, const struct stat*, int, FTW*) {
    return ::remove(path);
}

// Lowers the file size limit for its lifetime, so that a write fails half-way
// with EFBIG; SIGXFSZ is ignored meanwhile, or it would kill the test.
class FileSizeLimit {
public:
    // Only the soft limit is lowered, so the destructor can raise it back to the saved value; with
    // 4096 and a 65536-byte write, the write stops part-way.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        struct rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
        // The default action of SIGXFSZ terminates the process; ignoring it makes the oversized
        // write fail with EFBIG instead.
        savedHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, savedHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit saved_ {};
    sighandler_t savedHandler_ = SIG_DFL;
};

class CdmFileIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "cdmfileioXXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // dir is set only after mkdtemp succeeds, so TearDown skips removal when SetUp failed.
        dir = pattern;
    }
    void TearDown() override {
        // FTW_PHYS removes symlinks themselves rather than following them; 16 caps the descriptors
        // nftw keeps open.
        if (!dir.empty()) {
            ::nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }

    // The base is a plain path prefix: the name given to Open is appended to it directly.
    FileIoPtr create(const std::string& base) {
        return FileIoPtr(new media::CdmFileIoImpl(base, &client));
    }

    // Each operation must have delivered exactly one completion, of its own
    // kind, by the time it returns; these return that completion.
    Completion open(cdm::FileIO& io, const char* name, uint32_t size) {
        return during(Completion::kOpen, [&] { io.Open(name, size); });
    }
    Completion open(cdm::FileIO& io, const std::string& name) {
        return open(io, name.data(), static_cast<uint32_t>(name.size()));
    }
    Completion read(cdm::FileIO& io) {
        return during(Completion::kRead, [&] { io.Read(); });
    }
    Completion write(cdm::FileIO& io, const uint8_t* data, uint32_t size) {
        return during(Completion::kWrite, [&] { io.Write(data, size); });
    }
    Completion write(cdm::FileIO& io, const std::string& bytes) {
        return write(io, reinterpret_cast<const uint8_t*>(bytes.data()),
                     static_cast<uint32_t>(bytes.size()));
    }

    template <typename Operation>
    Completion during(Completion::Kind kind, Operation operation) {
        // Counting from here ties the check to this operation's completion, not to earlier ones.
        const size_t before = client.completions.size();
        operation();
        EXPECT_EQ(client.completions.size(), before + 1) << "one completion, before returning";
        if (client.completions.size() != before + 1) {
            // On a wrong count, returns a placeholder error rather than back(), which could be an
            // older completion.
            return {kind, FileIOClient::kError, nullptr, 0, "<not one completion>"};
        }
        EXPECT_EQ(client.completions.back().kind, kind);
        return client.completions.back();
    }

    std::string dir;
    RecordingClient client;
};

// Base "dir/profile" plus the first 3 bytes of "abcdef" gives "profileabc". Once open, any further
// Open, even of the same name, reports kInUse.
TEST_F(CdmFileIoTest, NameIsAppendedAsGivenAndASecondOpenIsInUse) {
    auto io = create(dir + "/profile");
    // Only the given length counts; no separator is inserted.
    EXPECT_EQ(open(*io, "abcdef", 3).status, FileIOClient::kSuccess);
    EXPECT_EQ(open(*io, "xyz", 3).status, FileIOClient::kInUse);
    EXPECT_EQ(open(*io, "abc", 3).status, FileIOClient::kInUse);

    EXPECT_EQ(write(*io, "hello").status, FileIOClient::kSuccess);
    EXPECT_EQ(entriesOf(dir), std::set<std::string>{"profileabc"});
    EXPECT_EQ(describe(dir + "/profileabc"), "file:hello");
}

// Both a missing file and a zero-length file read as success with a null pointer and size 0.
TEST_F(CdmFileIoTest, MissingOrEmptyFileReadsAsEmpty) {
    const struct {
        const char* name;
        bool create;
    } cases[] = {{"missing", false}, {"empty", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.create) {
            put(dir + "/" + c.name, "");
        }
        // With a base ending in "/", the name becomes the file name inside dir.
        auto io = create(dir + "/");
        open(*io, c.name);
        const Completion got = read(*io);
        EXPECT_EQ(got.status, FileIOClient::kSuccess);
        EXPECT_EQ(got.data, nullptr);
        EXPECT_EQ(got.size, 0u);
    }
}

// A Write of (nullptr, 0) creates the file if absent and empties it if present.
TEST_F(CdmFileIoTest, WriteOfNothingLeavesAnEmptyFile) {
    const struct {
        const char* name;
        const char* before;  // nullptr: no file yet
    } cases[] = {{"created", nullptr}, {"emptied", "old contents"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before != nullptr) {
            put(dir + "/" + c.name, c.before);
        }
        auto io = create(dir + "/");
        open(*io, c.name);
        EXPECT_EQ(write(*io, nullptr, 0).status, FileIOClient::kSuccess);
        EXPECT_EQ(describe(dir + "/" + c.name), "file:");
    }
    EXPECT_EQ(entriesOf(dir), (std::set<std::string>{"created", "emptied"}))
        << "no temporary file left";
}

TEST_F(CdmFileIoTest, WriteReplacesTheWholeFileAndReadReturnsIt) {
    put(dir + "/profilestate", "older and longer contents");
    // This Read comes before the Write on purpose, so a stream left open on the old file would
    // expose stale bytes to the second Read.
    auto io = create(dir + "/profile");
    open(*io, "state");
    // The stream a Read leaves open must not see the old file's bytes afterwards.
    EXPECT_EQ(read(*io).bytes, "older and longer contents");

    // The length is given explicitly, because the C-string constructor would stop at the embedded
    // NUL; 0xff checks the bytes are not treated as text.
    const std::string binary("new\0\xff", 5);
    EXPECT_EQ(write(*io, binary).status, FileIOClient::kSuccess);
    const Completion got = read(*io);
    EXPECT_EQ(got.status, FileIOClient::kSuccess);
    EXPECT_EQ(got.size, binary.size());
    EXPECT_EQ(got.bytes, binary);

    EXPECT_EQ(describe(dir + "/profilestate"), "file:" + binary);
    EXPECT_EQ(entriesOf(dir), std::set<std::string>{"profilestate"}) << "no temporary file left";
}

// first.data is the lent buffer; after a Write it must still hold "first", and only the next Read
// may replace it.
TEST_F(CdmFileIoTest, ReadDataStaysValidUntilTheNextRead) {
    auto io = create(dir + "/");
    open(*io, "state");
    write(*io, "first");
    const Completion first = read(*io);
    ASSERT_NE(first.data, nullptr);

    // A Write does not take the buffer back; ASan catches it if it does.
    write(*io, "second");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data), first.size), "first");

    EXPECT_EQ(read(*io).bytes, "second");
}

// Each case snapshots the target and the directory, makes a 64 KiB Write fail, then requires both
// snapshots unchanged and a single kError completion.
TEST_F(CdmFileIoTest, FailedWriteReportsErrorAndChangesNothing) {
    enum Before { kNothing, kFile, kDirectory };
    const struct {
        const char* what;
        const char* base;  // under the test directory
        Before before;
        rlim_t sizeLimit;  // 0: none
    } cases[] = {
        {"directory missing", "/missing/", kNothing, 0},
        {"rename fails: target is a directory", "/", kDirectory, 0},
        {"data fails half-way: file size limit", "/", kFile, 4096},
    };
    const std::string data(65536, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = dir + c.base + "state";
        if (c.before == kFile) {
            put(target, "old contents");
        } else if (c.before == kDirectory) {
            // A directory named like the target makes the final replacement of "state" fail after
            // the data was written.
            ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        }
        const std::string targetBefore = describe(target);
        const std::set<std::string> entriesBefore = entriesOf(dir);

        auto io = create(dir + c.base);
        open(*io, "state");
        // Write is called directly and checked only after the block, because the helper's EXPECT
        // output could hit the size limit; the block lifts the limit before any assertion runs.
        const size_t completions = client.completions.size();
        {
            // Nothing may be printed while the limit holds: stdout may be a file.
            std::optional<FileSizeLimit> limit;
            if (c.sizeLimit != 0) {
                limit.emplace(c.sizeLimit);
            }
            io->Write(reinterpret_cast<const uint8_t*>(data.data()),
                      static_cast<uint32_t>(data.size()));
        }
        ASSERT_EQ(client.completions.size(), completions + 1);
        EXPECT_EQ(client.completions.back().kind, Completion::kWrite);
        EXPECT_EQ(client.completions.back().status, FileIOClient::kError);
        EXPECT_EQ(describe(target), targetBefore);
        EXPECT_EQ(entriesOf(dir), entriesBefore) << "no temporary file left";

        ::nftw(target.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

TEST_F(CdmFileIoTest, CloseReleasesEverythingAndReportsNothing) {
    // Snapshot taken before the object exists, so every new descriptor afterwards belongs to it.
    const std::set<int> fdsBefore = openDescriptors();
    auto io = create(dir + "/");
    open(*io, "state");
    write(*io, "contents");
    ASSERT_EQ(read(*io).bytes, "contents");

    // Whatever the object holds open now must not leak into a child's exec.
    for (const int fd : openDescriptors()) {
        if (fdsBefore.count(fd) == 0) {
            // Each new descriptor must carry FD_CLOEXEC, so it cannot leak into a child process
            // after exec.
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
        }
    }

    const size_t completions = client.completions.size();
    // Close must deliver no further callback and must release every descriptor the object opened.
    io.reset();  // Close; ASan reports the object or its buffer if they leak
    EXPECT_EQ(client.completions.size(), completions);
    EXPECT_EQ(openDescriptors(), fdsBefore);
}

// The writer is killed at various moments while it keeps replacing a large
// file; each time the file must hold one whole version, never a cut or mixed one.
TEST_F(CdmFileIoTest, KilledWriterLeavesOneWholeVersion) {
    const std::string target = dir + "/profilestate";
    // Different sizes, so that a cut of the longer one cannot pass for the shorter.
    const std::string versions[] = {std::string(8 << 20, 'A'), std::string(5 << 20, 'B')};
    put(target, "initial");

    // Microseconds to wait after the first completed Write before SIGKILL; 0 kills right away.
    const int delaysUs[] = {0, 300, 700, 1500, 2500, 4000, 6000, 9000};
    for (const int delayUs : delaysUs) {
        SCOPED_TRACE("killed after " + std::to_string(delayUs) + " us");
        int ready[2];
        // The child signals through this pipe once "initial" has been replaced, so the parent
        // never kills it earlier.
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child rewrites forever and leaves only through SIGKILL or _exit: 1 for a failed
        // Write, 2 for a failed pipe write, which the parent tells apart from the kill.
        if (child == 0) {
            ::close(ready[0]);
            RecordingClient writer;
            auto* io = new media::CdmFileIoImpl(dir + "/profile", &writer);
            io->Open("state", 5);
            // Rounds alternate the 8 MiB and 5 MiB versions, so consecutive writes always change
            // the size.
            for (unsigned round = 0;; ++round) {
                const std::string& version = versions[round % 2];
                // Cleared each round, so the single-completion check refers to this Write alone.
                writer.completions.clear();
                io->Write(reinterpret_cast<const uint8_t*>(version.data()),
                          static_cast<uint32_t>(version.size()));
                if (writer.completions.size() != 1 ||
                    writer.completions[0].status != FileIOClient::kSuccess) {
                    ::_exit(1);
                }
                // From the first completed Write on, "initial" is gone for good.
                if (round == 0 && ::write(ready[1], "", 1) != 1) {
                    ::_exit(2);
                }
            }
        }
        ::close(ready[1]);
        char byte;
        // Blocks until the child's byte arrives; if the child exits first, its write end closes,
        // read returns 0 and started stays false.
        const bool started = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        ::usleep(delayUs);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(started);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the writer stopped by itself: " << status;

        const std::string seen = describe(target);
        // Whole means exactly one version's full contents: 8388608 A's or 5242880 B's, nothing
        // shorter or mixed.
        const bool whole = seen == "file:" + versions[0] || seen == "file:" + versions[1];
        EXPECT_TRUE(whole) << seen.size() << " bytes described, starting " << seen.substr(0, 12);
    }
    // The kills leave temporary files behind; the next start-up removes them.
    const size_t left = entriesOf(dir).size() - 1;
    // The return value is the number of files removed, so it must equal the leftover count.
    EXPECT_EQ(media::CdmFileIoImpl::removeStaleTemporaries(dir + "/profile"), left);
    EXPECT_EQ(entriesOf(dir), std::set<std::string>{"profilestate"});
}

// The stale names are the base plus any name plus "~" and exactly six letters or digits; five or
// seven characters, a "-", or another prefix keeps the file.
TEST_F(CdmFileIoTest, OnlyTheStorageOwnTemporaryFilesCountAsStale) {
    const struct {
        const char* name;
        bool stale;
    } files[] = {
        {"profilestate~Ab3dE9", true},   {"profile~zzzzzz", true},
        {"profilestate", false},         {"profilestate~Ab3dE", false},
        {"profilestate~Ab-dE9", false},  {"otherstate~Ab3dE9", false},
        {"profilestate~Ab3dE9x", false},
    };
    std::set<std::string> kept;
    for (const auto& file : files) {
        put(dir + "/" + file.name, "x");
        if (!file.stale) {
            kept.insert(file.name);
        }
    }
    // Of the storage's shape, but not regular files: never touched.
    ASSERT_EQ(::mkdir((dir + "/profiledir~ABCDEF").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((dir + "/profilestate").c_str(), (dir + "/profilelink~ABCDEF").c_str()), 0);
    kept.insert({"profiledir~ABCDEF", "profilelink~ABCDEF"});

    EXPECT_EQ(media::CdmFileIoImpl::removeStaleTemporaries(dir + "/profile"), 2u);
    EXPECT_EQ(entriesOf(dir), kept);
    // A directory that does not exist yields 0 rather than an error.
    EXPECT_EQ(media::CdmFileIoImpl::removeStaleTemporaries(dir + "/missing/profile"), 0u);
}

}  // namespace
