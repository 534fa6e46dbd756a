/*
 * Checks SharedMemoryRegions as a second opener of its POSIX shared-memory names sees them. The
 * regions must have exact sizes (1048576, 5242880, 1048576) and mode 0660 under any umask. A stale
 * object must be replaced, and mappings must stay usable after the names are removed. Only a
 * failure on the video input may be printed. The `open` helper reports what a read-only opener
 * sees, and the fixture's TearDown unlinks the names after every test, even a failed one.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon/SharedMemoryRegions.h"

namespace {

RegionNames testNames() {
    // Each name starts with a slash and contains no other slash, which is the form shm_open
    // accepts (see the "/bad/name" test). The pid keeps concurrent runs apart.
    const std::string prefix = "/wvtest" + std::to_string(::getpid());
    return {prefix + "VideoInput", prefix + "VideoOutput", prefix + "AudioBuffer"};
}

// Size and permission bits of a region as a client that opens it sees them; -1 when absent.
struct Seen {
    off_t size = -1;
    mode_t mode = 0;
};

Seen open(const std::string& name) {
    Seen seen;
    // Opening read-only needs only read permission. If the object is absent, the defaults stay in
    // place: size -1 and mode 0.
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        return seen;
    }
    struct stat status {};
    if (::fstat(fd, &status) == 0) {
        seen.size = status.st_size;
        // Masking with 0777 drops the file-type bits and keeps only the permission bits that the
        // tests compare.
        seen.mode = status.st_mode & 0777;
    }
    ::close(fd);
    return seen;
}

class SharedMemoryRegionsTest : public ::testing::Test {
protected:
    // A fresh instance over the same names is used only to unlink them, so objects left behind by
    // a failed test cannot affect the next one.
    void TearDown() override { SharedMemoryRegions(names).removeNames(); }

    RegionNames names = testNames();
};

}  // namespace

TEST_F(SharedMemoryRegionsTest, ClientSeesExactSizesAndNoAccessForOthers) {
    SharedMemoryRegions regions(names);
    ASSERT_TRUE(regions.create());

    const struct {
        const std::string& name;
        off_t size;
    } expected[] = {
        {names.videoInput, 1048576},
        {names.videoOutput, 5242880},
        {names.audioBuffer, 1048576},
    };
    for (const auto& region : expected) {
        SCOPED_TRACE(region.name);
        const Seen seen = open(region.name);
        EXPECT_EQ(seen.size, region.size);
        // 0007 selects the "others" bits, which must all be clear.
        EXPECT_EQ(seen.mode & 0007, 0u) << "decrypted data must not be open to every user";
    }

    // What the daemon writes, the client reads.
    regions.audioBuffer().data[1048575] = 0x5a;
    const int fd = ::shm_open(names.audioBuffer.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    // This is an independent mapping of the same object. It stays valid after the descriptor is
    // closed, and reading the byte at 1048575 shows that the object has its full size and is
    // shared with the daemon's mapping.
    void* mapped = ::mmap(nullptr, 1048576, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    EXPECT_EQ(static_cast<uint8_t*>(mapped)[1048575], 0x5a);
    ::munmap(mapped, 1048576);
}

TEST_F(SharedMemoryRegionsTest, ModeIsExactlyOwnerAndGroupWhateverTheUmask) {
    // 0777 would open them to everyone, 0022 (a shell's) closed them to the group.
    for (const mode_t mask : {0000, 0022, 0077}) {
        SCOPED_TRACE(mask);
        // The umask is put back before the ASSERT, so an early return from a failure cannot leave
        // the whole process with a changed mask.
        const mode_t previous = ::umask(mask);
        SharedMemoryRegions regions(names);
        const bool created = regions.create();
        ::umask(previous);
        ASSERT_TRUE(created);
        for (const std::string* name :
             {&names.videoInput, &names.videoOutput, &names.audioBuffer}) {
            EXPECT_EQ(open(*name).mode, 0660u) << *name;
        }
        // The names are removed on each pass, so the next mask creates new objects rather than
        // reusing ones made under a different mask.
        regions.removeNames();
    }
}

TEST_F(SharedMemoryRegionsTest, NamesLeftByACrashedRunAreReplaced) {
    // The stale object has the wrong size (10) and mode 0600. `create` must still end with the
    // full 5242880 bytes.
    const int stale = ::shm_open(names.videoOutput.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(stale, 0);
    ASSERT_EQ(::ftruncate(stale, 10), 0);
    ::close(stale);

    SharedMemoryRegions regions(names);
    ASSERT_TRUE(regions.create());
    EXPECT_EQ(open(names.videoOutput).size, 5242880);
}

TEST_F(SharedMemoryRegionsTest, RemovingNamesKeepsTheMappingsUsable) {
    SharedMemoryRegions regions(names);
    ASSERT_TRUE(regions.create());
    regions.removeNames();
    // After removeNames, shm_open fails and `open` reports -1. The write and read at the last
    // byte, 5242879, show that the existing mapping still works.
    EXPECT_EQ(open(names.videoInput).size, -1);
    EXPECT_EQ(open(names.videoOutput).size, -1);
    EXPECT_EQ(open(names.audioBuffer).size, -1);
    regions.videoOutput().data[5242879] = 1;
    EXPECT_EQ(regions.videoOutput().data[5242879], 1);
}

TEST_F(SharedMemoryRegionsTest, OnlyTheVideoInputFailureIsReported) {
    // A name with a second slash cannot be created.
    RegionNames badInput = names;
    badInput.videoInput = "/bad/name";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SharedMemoryRegions(badInput).create());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error while creating video input\n");

    RegionNames badOutput = names;
    badOutput.videoOutput = "/bad/name";
    testing::internal::CaptureStderr();
    SharedMemoryRegions regions(badOutput);
    // The video input has already been created by this point, so the later failure on the output
    // is not printed.
    EXPECT_FALSE(regions.create());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The region created before the failure stays until the names are removed.
    EXPECT_NE(regions.videoInput().data, nullptr);
    // The input region stays named until TearDown removes it.
    EXPECT_EQ(open(names.videoInput).size, 1048576);
}
