// One scripted session with the development CDM, from requests before InitCdm
// to the request that ends the daemon, written as a transcript: each request,
// its replies, the lines logged on each stream, the calls the CDM saw and the
// bytes left in the regions. The transcript must equal the golden one, taken
// from the daemon before its middle was reshaped, byte for byte.
//
// WIDEVINED_WRITE_TRANSCRIPT=<file> writes the transcript there instead.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/daemon/DaemonTestFixture.h"

using namespace daemontest;
using wire::Command;

namespace {

const std::string kTracePath = "/var/run/clearkeycdm.trace";

// Each byte becomes two lowercase digits, high nibble first, so {0x3c, 0x05} gives "3c05"; an
// empty input gives an empty string.
std::string hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

// The string's characters as bytes, with no terminator, so text(kLicense) carries exactly the
// JSON.
Bytes text(const std::string& value) {
    return Bytes(value.begin(), value.end());
}

// The CheckKeys that follows every request: its empty reply comes only once
// the request before it is handled, and it calls nothing in the CDM.
const Bytes kSync = {0xee, 0xee, static_cast<uint8_t>(Command::kCheckKeys)};

const Bytes kKid = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                    0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
const Bytes kOtherKid = {0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,
                         0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf};
// Widevine PSSH data naming kKid.
const Bytes kPsshData = {0x08, 0x01, 0x12, 0x10, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5,
                         0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
// A JSON Web Key set with kKid's key.
const std::string kLicense =
    "{\"keys\":[{\"kty\":\"oct\",\"kid\":\"oKGio6SlpqeoqaqrrK2urw\",\"k\":"
    "\"PB9VkA56YdJIswnuJWyB9A\"}],\"type\":\"temporary\"}";
// The one 8-byte IV that every sample request here carries.
const Bytes kIv8 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// One subsample: a count of clear bytes, then a count of encrypted bytes, each written as a u32.
struct Entry {
    uint32_t clear;
    uint32_t crypto;
};

// Writes a sample's fields in wire order: size, pts, iv, count, then the entries. `count` is
// written as given, not taken from entries.size(), so a step can declare more entries than it
// supplies, as in "table short".
void sampleFields(wire::ByteWriter& w,
                  uint32_t size,
                  uint64_t pts,
                  const Bytes& iv,
                  uint16_t count,
                  const std::vector<Entry>& entries) {
    w.u32(size);
    w.u64(pts);
    w.bytes16(iv);
    w.u16(count);
    for (const Entry& entry : entries) {
        w.u32(entry.clear);
        w.u32(entry.crypto);
    }
}

// A DecryptSample for `kid`, always with pts 0x1234 and kIv8, so steps differ only in key id, size
// and subsample table.
Bytes decryptSample(uint16_t id,
                    const Bytes& kid,
                    uint32_t size,
                    uint16_t count,
                    const std::vector<Entry>& entries) {
    return request(id, Command::kDecryptSample, [&](wire::ByteWriter& w) {
        w.bytes16(kid);
        sampleFields(w, size, 0x1234, kIv8, count, entries);
    });
}

// Always names kKid; only the PSSH varies, which lets the last step send an empty one.
Bytes initDecrypter(uint16_t id, const Bytes& pssh) {
    return request(id, Command::kInitDecrypter, [&](wire::ByteWriter& w) {
        w.bytes16(kKid);
        w.bytes16(pssh);
    });
}

// Always carries kLicense, which holds kKid's key. With kOtherKid the request names a key id that
// the license body does not contain.
Bytes license(uint16_t id, const Bytes& kid) {
    return request(id, Command::kLicense, [&](wire::ByteWriter& w) {
        w.bytes16(kid);
        w.bytes16(text(kLicense));
    });
}

// Fields go in the order codec (here 2), width 320, height 240, empty parameter sets, key id. This
// is the same order WidevineClient::initVideoDecoder takes its arguments.
Bytes initVideoDecoder(uint16_t id, const Bytes& kid) {
    return request(id, Command::kInitVideoDecoder, [&](wire::ByteWriter& w) {
        w.u8(2);
        w.u16(320);
        w.u16(240);
        w.bytes16({});
        w.bytes16(kid);
    });
}

// Carries no key id, unlike DecryptSample; pts is fixed at 90000.
Bytes decodeVideo(uint16_t id, uint32_t size, uint16_t count, const std::vector<Entry>& entries) {
    return request(id, Command::kDecodeVideo, [&](wire::ByteWriter& w) {
        sampleFields(w, size, 90000, kIv8, count, entries);
    });
}

// A client's mapping of one region.
class Mapping {
public:
    // Opens an existing region by name without creating it, so the daemon must already have made
    // it. The descriptor is closed straight after mmap because the mapping outlives it. On any
    // failure data_ stays null and mapped() is false.
    Mapping(const char* name, size_t size) : size_(size) {
        const int fd = ::shm_open(name, O_RDWR, 0);
        if (fd >= 0) {
            void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ::close(fd);
            data_ = address == MAP_FAILED ? nullptr : static_cast<uint8_t*>(address);
        }
    }
    ~Mapping() {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
        }
    }
    bool mapped() const { return data_ != nullptr; }
    // Needs mapped() to be true and bytes.size() no larger than the mapped size; nothing here
    // checks either.
    void write(const Bytes& bytes) { std::copy(bytes.begin(), bytes.end(), data_); }
    Bytes read(size_t size) const { return Bytes(data_, data_ + size); }

private:
    uint8_t* data_ = nullptr;
    size_t size_;
};

// Byte i is (i*7 + 3) mod 256, so the first bytes are 3, 10, 17. Any byte the daemon rewrites then
// shows in the transcript's region line.
Bytes pattern(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return bytes;
}

// Re-reads the whole trace file each time; record() compares line counts from before and after a
// step.
std::vector<std::string> traceLines() {
    return readLines(kTracePath);
}

std::string goldenPath() {
    return std::string(WIDEVINED_SOURCE_DIR) + "/tests/daemon/golden/transcript.txt";
}

class TranscriptTest : public DaemonTest {
protected:
    struct Step {
        const char* name;
        Bytes message;
        // Bytes put at the start of a region before the request; read back after.
        enum class Region { kNone, kAudio, kVideo } region = Region::kNone;
        // The last request: the daemon ends after it, without the sync reply.
        bool last = false;
    };

    // Records one step in a fixed order: fill the region, note how many lines each stream has,
    // send the request, collect replies up to the sync reply, then append only the lines that are
    // new. Any change to this order changes the transcript and breaks the match with the golden
    // file.
    void record(const Step& step) {
        transcript_ << "> " << step.name << "\n  request " << hex(step.message) << "\n";
        Mapping* region = step.region == Step::Region::kAudio   ? audio_.get()
                          : step.region == Step::Region::kVideo ? video_.get()
                                                                : nullptr;
        // Refilled before every step that names a region, so each region line reflects only that
        // step's effect.
        if (region == audio_.get()) {
            audio_->write(pattern(64));
        } else if (region == video_.get()) {
            // One access unit delimiter, length-prefixed, then filler.
            Bytes frame = pattern(64);
            const Bytes delimiter = {0x00, 0x00, 0x00, 0x02, 0x09, 0xf0};
            std::copy(delimiter.begin(), delimiter.end(), frame.begin());
            video_->write(frame);
        }
        // These counts are taken before sending, so lines logged by earlier steps never reach this
        // step's transcript.
        const size_t out = daemon_.lines(Stream::kOut).size();
        const size_t err = daemon_.lines(Stream::kErr).size();
        const size_t trace = traceLines().size();
        ASSERT_TRUE(client_.send(step.message));
        // No sync is sent here because the daemon exits after this request; a nonzero or abnormal
        // exit fails the step.
        if (step.last) {
            ASSERT_TRUE(exitedNormally(daemon_.waitForExit()));
        } else {
            // A request may produce several replies or none. Everything received before the sync
            // reply belongs to this step; the sync reply is just the two id bytes that open kSync.
            ASSERT_TRUE(client_.send(kSync));
            for (;;) {
                const std::optional<Bytes> reply = client_.receive();
                ASSERT_TRUE(reply.has_value()) << step.name;
                if (*reply == Bytes{0xee, 0xee}) {
                    break;
                }
                transcript_ << "  reply " << hex(*reply) << "\n";
            }
        }
        // The sync request logs a line of its own. Only the last match is removed:
        // std::next(sync).base() turns the reverse iterator into a forward one to the same
        // element. An earlier identical line produced by the step itself is kept.
        std::vector<std::string> outLines = daemon_.lines(Stream::kOut);
        if (!step.last) {
            // The sync request's own line is the last of its kind.
            const auto sync = std::find(outLines.rbegin(), outLines.rend(),
                                        std::string("Check if we can decrypt KIDs!"));
            if (sync != outLines.rend()) {
                outLines.erase(std::next(sync).base());
            }
        }
        for (size_t i = out; i < outLines.size(); ++i) {
            transcript_ << "  out " << outLines[i] << "\n";
        }
        const std::vector<std::string> errLines = daemon_.lines(Stream::kErr);
        for (size_t i = err; i < errLines.size(); ++i) {
            transcript_ << "  err " << errLines[i] << "\n";
        }
        const std::vector<std::string> traced = traceLines();
        for (size_t i = trace; i < traced.size(); ++i) {
            transcript_ << "  cdm " << traced[i] << "\n";
        }
        // The region is read back after the replies, so the transcript shows what the daemon left
        // there, 64 bytes as written.
        if (region != nullptr) {
            transcript_ << "  region " << hex(region->read(64)) << "\n";
        }
    }

    // Runs the development CDM with its trace written to kTracePath, which is the file
    // traceLines() reads.
    DaemonProcess daemon_{{{},
                           {std::string("LD_LIBRARY_PATH=") + WIDEVINED_DEVCDM_DIR,
                            "CLEARKEY_CDM_TRACE=" + kTracePath, "CLEARKEY_CDM_SYNC=1"},
                           {},
                           {}}};
    Client client_;
    std::unique_ptr<Mapping> audio_;
    std::unique_ptr<Mapping> video_;
    std::ostringstream transcript_;
};

TEST_F(TranscriptTest, SessionMatchesTheGoldenTranscript) {
    ASSERT_TRUE(startAndConnect(daemon_, client_));
    // The regions are mapped only after the daemon is up, because the Mapping constructor opens
    // them without creating them.
    audio_ = std::make_unique<Mapping>(wire::kAudioBufferName, wire::kAudioBufferSize);
    video_ = std::make_unique<Mapping>(wire::kVideoInputName, wire::kVideoInputSize);
    ASSERT_TRUE(audio_->mapped() && video_->mapped());

    using Region = Step::Region;
    // Order matters. The first steps run before InitCdm, the rest build on the state left by the
    // steps before them, and the golden transcript fixes this order.
    const Step steps[] = {
        {"short message", {0x12, 0x34}},
        {"unknown code", {0x12, 0x34, 0x2a, 0x01}},
        {"DrainVideo before InitCdm", request(0x0701, Command::kDrainVideo)},
        {"ResetVideoDecoder before InitCdm", request(0x0901, Command::kResetVideoDecoder)},
        {"DecryptSample before InitCdm", decryptSample(0x0801, kKid, 16, 0, {}), Region::kAudio},
        {"License before InitCdm", license(0x0301, kKid)},
        {"InitVideoDecoder before InitCdm", initVideoDecoder(0x0501, kKid)},
        {"DecodeVideo before InitCdm", decodeVideo(0x0601, 6, 0, {}), Region::kVideo},
        {"InitCdm", request(0x0101, Command::kInitCdm)},
        {"InitDecrypter", initDecrypter(0x0201, kPsshData)},
        {"InitDecrypter again", initDecrypter(0x0202, kPsshData)},
        {"InitDecrypter without pssh",
         request(0x0203, Command::kInitDecrypter, [&](wire::ByteWriter& w) { w.bytes16(kKid); })},
        {"License", license(0x0302, kKid)},
        {"License for an unknown key id", license(0x0303, kOtherKid)},
        {"CheckKeys", request(0x0401, Command::kCheckKeys,
                              [&](wire::ByteWriter& w) {
                                  w.bytes16(kKid);
                                  w.bytes16(kOtherKid);
                                  w.bytes16({});
                                  w.u16(5);
                              })},
        {"DecryptSample, whole sample", decryptSample(0x0802, kKid, 48, 0, {}), Region::kAudio},
        {"DecryptSample, subsamples", decryptSample(0x0803, kKid, 48, 2, {{5, 11}, {16, 16}}),
         Region::kAudio},
        {"DecryptSample, table short", decryptSample(0x0804, kKid, 48, 2, {{5, 43}}),
         Region::kAudio},
        {"DecryptSample, sums wrong", decryptSample(0x0805, kKid, 48, 1, {{5, 44}}),
         Region::kAudio},
        {"DecryptSample, sums wrap at 32 bits",
         decryptSample(0x0806, kKid, 48, 2, {{0xffffffff, 0}, {49, 0}}), Region::kAudio},
        {"DecryptSample, beyond the region",
         decryptSample(0x0807, kKid, wire::kAudioBufferSize + 1, 0, {}), Region::kAudio},
        {"DecryptSample, iv cut", request(0x0808, Command::kDecryptSample,
                                          [&](wire::ByteWriter& w) {
                                              // The message stops after the u16 8, where the IV
                                              // field begins, so no IV bytes follow.
                                              w.bytes16(kKid);
                                              w.u32(16);
                                              w.u64(1);
                                              w.u16(8);
                                          })},
        {"DecryptSample, unknown key id", decryptSample(0x0809, kOtherKid, 16, 0, {}),
         Region::kAudio},
        {"DecryptRawData, third packet refused",
         request(0x0a01, Command::kDecryptRawData,
                 [&](wire::ByteWriter& w) {
                     // Four packets; only the third has a table that falls short of its 16 bytes
                     // (4+4 = 8). The second sums to exactly 16 (4+12).
                     w.bytes16(kKid);
                     w.u8(4);
                     sampleFields(w, 16, 1, kIv8, 0, {});
                     sampleFields(w, 16, 2, kIv8, 1, {{4, 12}});
                     sampleFields(w, 16, 3, kIv8, 1, {{4, 4}});
                     sampleFields(w, 16, 4, kIv8, 0, {});
                 }),
         Region::kAudio},
        {"DecryptRawData, second packet cut",
         request(0x0a02, Command::kDecryptRawData,
                 [&](wire::ByteWriter& w) {
                     // Declares 2 packets, but the second ends right after its size field.
                     w.bytes16(kKid);
                     w.u8(2);
                     sampleFields(w, 16, 1, kIv8, 0, {});
                     w.u32(16);
                 }),
         Region::kAudio},
        {"DecryptRawData, past the region",
         request(0x0a03, Command::kDecryptRawData,
                 [&](wire::ByteWriter& w) {
                     // The two packet sizes, 16 and kAudioBufferSize-15, add up to one byte more
                     // than the audio region.
                     w.bytes16(kKid);
                     w.u8(2);
                     sampleFields(w, 16, 1, kIv8, 0, {});
                     sampleFields(w, wire::kAudioBufferSize - 15, 2, kIv8, 0, {});
                 }),
         Region::kAudio},
        {"InitVideoDecoder, unknown key id", initVideoDecoder(0x0502, kOtherKid)},
        {"InitVideoDecoder", initVideoDecoder(0x0503, kKid)},
        {"DecodeVideo, beyond the region", decodeVideo(0x0602, wire::kVideoInputSize + 1, 0, {}),
         Region::kVideo},
        {"DecodeVideo, 3 bytes", decodeVideo(0x0603, 3, 1, {{9, 0}}), Region::kVideo},
        {"DecodeVideo, table past the frame", decodeVideo(0x0604, 6, 1, {{4, 3}}), Region::kVideo},
        {"DecodeVideo, table cut",
         request(0x0605, Command::kDecodeVideo,
                 [&](wire::ByteWriter& w) {
                     // Declares 2 entries, but the second is a single u32 with no partner.
                     sampleFields(w, 6, 1, kIv8, 2, {{6, 0}});
                     w.u32(0);
                 }),
         Region::kVideo},
        {"DecodeVideo, delimiter only", decodeVideo(0x0606, 6, 1, {{6, 0}}), Region::kVideo},
        {"DrainVideo", request(0x0702, Command::kDrainVideo)},
        {"ResetVideoDecoder", request(0x0902, Command::kResetVideoDecoder)},
        {"InitCdm again", request(0x0102, Command::kInitCdm)},
        {"CheckKeys after InitCdm again",
         request(0x0402, Command::kCheckKeys, [&](wire::ByteWriter& w) { w.bytes16(kKid); })},
        {"InitDecrypter with an empty pssh", initDecrypter(0x0204, {}), Region::kNone, true},
    };
    for (const Step& step : steps) {
        record(step);
        // Later steps depend on the state left by earlier ones, so the run stops at the first
        // fatal failure.
        if (HasFatalFailure()) {
            return;
        }
    }

    const std::string transcript = transcript_.str();
    // When the variable is set, the transcript is written to that path and not compared, so the
    // test passes whatever the transcript says.
    if (const char* path = std::getenv("WIDEVINED_WRITE_TRANSCRIPT")) {
        std::ofstream(path) << transcript;
        return;
    }
    std::ifstream golden(goldenPath());
    ASSERT_TRUE(golden.good()) << goldenPath();
    std::stringstream expected;
    expected << golden.rdbuf();
    // Compared as whole strings, so any byte that differs, including a newline, fails the test.
    EXPECT_EQ(transcript, expected.str());
}

}  // namespace
