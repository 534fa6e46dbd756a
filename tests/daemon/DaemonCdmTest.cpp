// The daemon with the development clear-key CDM loaded under the closed
// library's name: the whole road from InitCdm to in-place decryption, checked
// against the CDM's call trace and data the test encrypted itself.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/src/ClearKey.h"
#include "protocol/Base64Url.h"
#include "tests/daemon/DaemonTestFixture.h"
#include "tests/support/Hex.h"

using namespace daemontest;
using testing_support::toHex;
using wire::Command;

namespace {

using widevine::base64UrlEncode;
namespace clearkey = widevine::clearkey;

// The development CDM writes one line per call to this file when CLEARKEY_CDM_TRACE names it,
// which cdmOptions sets. Tests read the file back to see which CDM calls the daemon made, and with
// what arguments.
const std::string kTracePath = "/var/run/clearkeycdm.trace";
// The daemon's profile prefix followed directly by the CDM's file name.
const std::string kStatePath = "/var/lib/widevine/profileclearkey_state";

// Lines the daemon logs, compared as whole lines against its stdout and stderr, so each must match
// the daemon's text byte for byte.
const std::string kNoDecrypter = "Error while finding decrypter to decrypt raw data";
const std::string kDecryptError = "Error while decrypting!";
const std::string kDestroying = "Destroying Decrypter Session!";
const std::string kInitialized = "[CDM] cdm::OnInitialized: true";
const std::string kGotPssh = "Got PSSH/DefKID";
const std::string kNoDecrypterCreated = "Fatal error: Could not create decrypter for this defkid";

// The daemon gives up on a challenge after 10 s; this leaves room for a slow build.
constexpr Milliseconds kChallengeGiveUp{20000};

// The size of the shared region that both sides map. Samples and offsets in the out-of-bounds
// cases are measured against it.
constexpr size_t kRegionSize = wire::kAudioBufferSize;

// A is licensed in most tests. B is opened and, in the refusal cases, left without a license. C is
// only licensed together with A.
const Bytes kKidA = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                     0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
const Bytes kKeyA = {0x3c, 0x1f, 0x55, 0x90, 0x0e, 0x7a, 0x61, 0xd2,
                     0x48, 0xb3, 0x09, 0xee, 0x25, 0x6c, 0x81, 0xf4};
const Bytes kKidB = {0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,
                     0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf};
const Bytes kKeyB = {0x91, 0x02, 0xd7, 0x4e, 0x6b, 0xa8, 0x13, 0x3f,
                     0xc0, 0x5d, 0x72, 0x1a, 0xe9, 0x84, 0x37, 0x66};
// Licensed together with A, but no decrypter's default key id.
const Bytes kKidC = {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7,
                     0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf};
const Bytes kKeyC = {0x5e, 0xe1, 0x0b, 0x77, 0x29, 0xc4, 0x9a, 0x30,
                     0x6f, 0x18, 0xd5, 0x42, 0xab, 0x03, 0xfe, 0x8c};

// kIv8 is an 8-byte IV. The Decrypt trace shows it reaching the CDM as 16 bytes: its 8 bytes, then
// zeros.
const Bytes kIv16 = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                     0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x00};
const Bytes kIv8 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// --- encodings -------------------------------------------------------------

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Joins the parts in the order given. Messages and expected replies are built from it field by
// field.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Most significant byte first: 0x0801 becomes {0x08, 0x01}, the form request ids and lengths take
// in every expected reply here.
Bytes u16(uint16_t value) {
    return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

// Widevine PSSH data: field 1 (algorithm, AES-CTR) and the key id as field 2.
Bytes widevineData(const Bytes& kid) {
    // A 16-byte kid gives 20 bytes: four bytes of tags and length, then the kid. The length is a
    // single byte.
    return concat({{0x08, 0x01, 0x12, static_cast<uint8_t>(kid.size())}, kid});
}

// The box the daemon builds around bare data.
Bytes psshBox(const Bytes& data) {
    // 32 bytes of header before the data: size, 'pssh', four zero bytes, 16 fixed id bytes and the
    // data length. The 7-byte keyless data becomes a 39-byte box, the init_data_size the trace
    // shows for it.
    const uint32_t size = static_cast<uint32_t>(32 + data.size());
    Bytes box;
    wire::ByteWriter writer(box);
    writer.u32(size);
    box.insert(box.end(), {'p',  's',  's',  'h',  0,    0,    0,    0,    0xed, 0xef, 0x8b, 0xa9,
                           0x79, 0xd6, 0x4a, 0xce, 0xa3, 0xc8, 0x27, 0xdc, 0xd5, 0x1d, 0x21, 0xed});
    writer.u32(static_cast<uint32_t>(data.size()));
    box.insert(box.end(), data.begin(), data.end());
    return box;
}

// The clear-key CDM's license request for one kid, with the kid base64url-encoded. openDecrypter
// expects exactly these bytes as the challenge in the InitDecrypter reply.
std::string challengeFor(const Bytes& kid) {
    return "{\"kids\":[\"" + base64UrlEncode(kid) + "\"],\"type\":\"temporary\"}";
}

// Takes any number of (kid, key) pairs, so one license can carry keys for several kids, as A with
// C does.
Bytes licenseFor(const std::vector<std::pair<Bytes, Bytes>>& keys) {
    return bytesOf(clearkey::license(keys));
}

// --- samples ---------------------------------------------------------------

struct Run {
    // One subsample row: `clear` bytes left as they are, then `cipher` encrypted bytes.
    uint32_t clear;
    uint32_t cipher;
};

// The fields of one sample as a DecryptSample or DecryptRawData request carries them, plus what
// the test needs to build the ciphertext.
struct Sample {
    uint32_t size;
    uint64_t pts;
    Bytes iv;
    // Empty: subsample count 0, the whole sample encrypted.
    std::vector<Run> runs;
    // The count sent when it is not the number of runs.
    std::optional<uint16_t> count = std::nullopt;
};

// Seeded so each sample differs. The i >> 8 term shifts the pattern after every 256 bytes: byte 0
// is seed, byte 256 is 1792 + seed + 1, which is seed + 1 modulo 256. So long samples do not
// repeat every 256 bytes.
Bytes pattern(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
    }
    return bytes;
}

// 'cenc': the encrypted runs form one AES-128-CTR stream from the IV.
Bytes encrypt(const Bytes& key, const Sample& sample, const Bytes& clear) {
    // The IV goes into a 16-byte counter block: shorter IVs are padded with zeros on the right, as
    // kIv8 is, and longer ones are cut to 16 bytes.
    Bytes counter(16, 0);
    std::copy(sample.iv.begin(), sample.iv.begin() + std::min<size_t>(16, sample.iv.size()),
              counter.begin());
    // EXPECT, not ASSERT: gtest's fatal assertions only work in functions that return void, and
    // this one returns the ciphertext.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    EXPECT_EQ(
        EVP_EncryptInit_ex(context.get(), EVP_aes_128_ctr(), nullptr, key.data(), counter.data()),
        1);
    Bytes out = clear;
    // Encrypts [offset, offset + size) in place of the copy. Each call continues the same CTR
    // stream, and zero sizes are skipped.
    auto cipher = [&](size_t offset, size_t size) {
        int written = 0;
        if (size > 0) {
            EXPECT_EQ(EVP_EncryptUpdate(context.get(), out.data() + offset, &written,
                                        clear.data() + offset, static_cast<int>(size)),
                      1);
        }
    };
    // An empty table means the whole sample is one encrypted run.
    if (sample.runs.empty()) {
        cipher(0, clear.size());
        return out;
    }
    size_t offset = 0;
    // Clear bytes take no keystream. In the runs-across-blocks case, {5,37},{3,20},{7,29}, the
    // second run starts at keystream byte 37, in the middle of a block. Bytes after the last row
    // stay clear, because `out` starts as a copy.
    for (const Run& run : sample.runs) {
        offset += run.clear;
        cipher(offset, run.cipher);
        offset += run.cipher;
    }
    return out;
}

// The subsample table as the CDM's trace spells it.
std::string traceTable(const Sample& sample) {
    // With no rows, the CDM is given one row of 0 clear and `size` encrypted bytes, so a 100-byte
    // sample reads "0:100". That is also why num_subsamples is at least 1 in the Decrypt trace.
    if (sample.runs.empty()) {
        return "0:" + std::to_string(sample.size);
    }
    std::string table;
    for (const Run& run : sample.runs) {
        table += (table.empty() ? "" : ",") + std::to_string(run.clear) + ":" +
                 std::to_string(run.cipher);
    }
    return table;
}

// Layout: u32 size, u64 pts, the IV with a 16-bit length, a u16 row count, then that many rows of
// two u32s. `count` lets a case send a count that disagrees with the rows written.
void writeSample(wire::ByteWriter& writer, const Sample& sample) {
    writer.u32(sample.size);
    writer.u64(sample.pts);
    writer.bytes16(sample.iv);
    writer.u16(sample.count.value_or(static_cast<uint16_t>(sample.runs.size())));
    for (const Run& run : sample.runs) {
        writer.u32(run.clear);
        writer.u32(run.cipher);
    }
}

// ok, size, pts: one decrypted sample in a reply.
Bytes result(const Sample& sample) {
    // The reply for one sample: the status byte, u32 size and u64 pts. With the 2-byte id in
    // front, that is 15 bytes.
    Bytes bytes{wire::kStatusOk};
    wire::ByteWriter writer(bytes);
    writer.u32(sample.size);
    writer.u64(sample.pts);
    return bytes;
}

// --- requests --------------------------------------------------------------

Bytes initDecrypter(uint16_t id, const Bytes& kid, const Bytes& pssh) {
    // The kid and the PSSH each go with a 16-bit length in front.
    return request(id, Command::kInitDecrypter, [&](wire::ByteWriter& w) {
        w.bytes16(kid);
        w.bytes16(pssh);
    });
}

Bytes license(uint16_t id, const Bytes& kid, const Bytes& body) {
    return request(id, Command::kLicense, [&](wire::ByteWriter& w) {
        w.bytes16(kid);
        w.bytes16(body);
    });
}

// The kids simply follow one another, each with a 16-bit length. No count is written.
Bytes checkKeys(uint16_t id, const std::vector<Bytes>& kids) {
    return request(id, Command::kCheckKeys, [&](wire::ByteWriter& w) {
        for (const Bytes& kid : kids) {
            w.bytes16(kid);
        }
    });
}

// The id, then for each kid asked: the kid with its 16-bit length and one flag byte, 1 when its
// key is usable. An empty kid's entry is 3 bytes.
Bytes checkKeysReply(uint16_t id, const std::vector<std::pair<Bytes, uint8_t>>& flags) {
    Bytes reply = u16(id);
    wire::ByteWriter writer(reply);
    for (const auto& [kid, flag] : flags) {
        writer.bytes16(kid);
        writer.u8(flag);
    }
    return reply;
}

Bytes decryptSample(uint16_t id, const Bytes& kid, const Sample& sample) {
    return request(id, Command::kDecryptSample, [&](wire::ByteWriter& w) {
        w.bytes16(kid);
        writeSample(w, sample);
    });
}

// The packet count is one byte, so one request holds at most 255 packets.
Bytes decryptRawData(uint16_t id, const Bytes& kid, const std::vector<Sample>& packets) {
    return request(id, Command::kDecryptRawData, [&](wire::ByteWriter& w) {
        w.bytes16(kid);
        w.u8(static_cast<uint8_t>(packets.size()));
        for (const Sample& packet : packets) {
            writeSample(w, packet);
        }
    });
}

// --- the CDM's trace -------------------------------------------------------

std::vector<std::string> traceLines() {
    // The file is reread in full on each call. Tests take slices of it with `since`, counting
    // lines from before a request.
    return readLines(kTracePath);
}

// A text shorter than the prefix compares unequal, so it never matches.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Lines of one call: "Decrypt" matches "Decrypt instance=1 ...", not "DecryptAndDecodeFrame".
std::vector<std::string> named(const std::vector<std::string>& lines, const std::string& name) {
    // A line matches when it is the name alone or the name followed by a space.
    std::vector<std::string> matching;
    for (const std::string& line : lines) {
        if (startsWith(line, name + " ") || line == name) {
            matching.push_back(line);
        }
    }
    return matching;
}

// The value of key=value in a trace line; none when the key is absent.
std::optional<std::string> field(const std::string& line, const std::string& key) {
    // The line is split on whitespace, so a value cannot contain spaces, and the first word
    // starting with key= wins.
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        if (startsWith(word, key + "=")) {
            return word.substr(key.size() + 1);
        }
    }
    return std::nullopt;
}

std::vector<std::string> fields(const std::vector<std::string>& lines, const std::string& key) {
    std::vector<std::string> values;
    for (const std::string& line : lines) {
        values.push_back(field(line, key).value_or("<none>"));
    }
    return values;
}

// True when `expected` occur in `lines` in this order (other lines may lie between).
::testing::AssertionResult inOrder(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& expected) {
    // Each search starts just after the previous match, so an expected line that appears twice
    // needs two occurrences, the second after the first.
    auto at = lines.begin();
    for (const std::string& line : expected) {
        at = std::find(at, lines.end(), line);
        if (at == lines.end()) {
            return ::testing::AssertionFailure()
                   << "missing or out of order: \"" << line << "\" in\n"
                   << ::testing::PrintToString(lines);
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// Some lines come from the CDM's own thread: they are waited for, with a limit.
bool waitForTrace(const std::string& line, Milliseconds timeout = kTimeout) {
    // Polls the whole trace every 10 ms until the line appears or the timeout passes.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::vector<std::string> lines = traceLines();
        if (std::find(lines.begin(), lines.end(), line) != lines.end()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(Milliseconds(10));
    }
}

// Waits until `line` has been printed `n` times on standard output.
bool waitForCount(DaemonProcess& daemon, const std::string& line, size_t n) {
    // Polls every 10 ms. Lines counted before the call count too, so callers give the total they
    // expect.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (daemon.count(Stream::kOut, line) < n) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(Milliseconds(10));
    }
    return true;
}

// A file that does not exist reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A `from` beyond the end is clamped, so the result is empty rather than an out-of-range iterator.
template <typename T>
std::vector<T> since(const std::vector<T>& all, size_t from) {
    return std::vector<T>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                          all.end());
}

// --- shared memory ---------------------------------------------------------

// The client's view of "/wvAudioBuffer".
class AudioBuffer {
public:
    // Unmaps only a region that map() succeeded in mapping.
    ~AudioBuffer() {
        if (data_ != nullptr) {
            ::munmap(data_, kRegionSize);
        }
    }

    bool map() {
        // The daemon must already have created the shared object; otherwise the open fails and
        // map() returns false. The descriptor can be closed right after mmap, because the mapping
        // outlives it.
        const int fd = ::shm_open(wire::kAudioBufferName, O_RDWR, 0);
        if (fd < 0) {
            return false;
        }
        void* address = ::mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        data_ = address == MAP_FAILED ? nullptr : static_cast<uint8_t*>(address);
        return data_ != nullptr;
    }

    // No bounds check: callers keep offset + size within kRegionSize.
    void write(size_t offset, const Bytes& bytes) {
        std::copy(bytes.begin(), bytes.end(), data_ + offset);
    }
    Bytes read(size_t offset, size_t size) const {
        return Bytes(data_ + offset, data_ + offset + size);
    }

private:
    uint8_t* data_ = nullptr;
};

// --- the fixture -----------------------------------------------------------

// What one request brought: its replies and the lines logged and traced for it.
struct Outcome {
    // Replies other than the sync reply, in arrival order. The three line lists hold only lines
    // added after the request was sent.
    std::vector<Bytes> replies;
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::vector<std::string> trace;
};

class DaemonCdmTest : public DaemonTest {
protected:
    // The defaults point the loader at the development CDM and turn tracing on. An extra entry
    // replaces any default with the same name: "LD_LIBRARY_PATH=/var/run/no-cdm" drops the default
    // search path before it is added.
    static DaemonProcess::Options cdmOptions(const std::vector<std::string>& extra = {}) {
        DaemonProcess::Options options;
        options.environment = {std::string("LD_LIBRARY_PATH=") + WIDEVINED_DEVCDM_DIR,
                               "CLEARKEY_CDM_TRACE=" + kTracePath};
        for (const std::string& entry : extra) {
            // One entry per name: which of two the loader would take is not for a test to rely on.
            const std::string name = entry.substr(0, entry.find('=') + 1);
            auto& env = options.environment;
            env.erase(std::remove_if(env.begin(), env.end(),
                                     [&](const std::string& own) { return startsWith(own, name); }),
                      env.end());
            env.push_back(entry);
        }
        return options;
    }

    // Sends `message`, then a DrainVideo whose reply comes only after it has
    // been handled; collects everything in between.
    static std::optional<Outcome> exchange(DaemonProcess& daemon,
                                           Client& client,
                                           const Bytes& message,
                                           Milliseconds timeout = kTimeout) {
        // Line counts are taken before sending, so the outcome holds only what this message and
        // the sync request produced.
        const size_t outBefore = daemon.lines(Stream::kOut).size();
        const size_t errBefore = daemon.lines(Stream::kErr).size();
        const size_t traceBefore = traceLines().size();
        // With no video decoder, DrainVideo is answered with a failure under id 0xeeee. Any reply
        // before that belongs to `message`, and one with no reply leaves `replies` empty.
        const Bytes syncReply = {0xee, 0xee, wire::kStatusFailed};
        if (!client.send(message) || !client.send(request(0xeeee, Command::kDrainVideo))) {
            return std::nullopt;
        }
        Outcome outcome;
        for (;;) {
            std::optional<Bytes> reply = client.receive(timeout);
            if (!reply) {
                return std::nullopt;
            }
            if (*reply == syncReply) {
                break;
            }
            outcome.replies.push_back(*reply);
        }
        for (const std::string& line : since(daemon.lines(Stream::kOut), outBefore)) {
            // The drain itself logs kNoDecoderDrain, so that line is left out of the message's
            // output.
            if (line != kNoDecoderDrain) {
                outcome.out.push_back(line);
            }
        }
        outcome.err = since(daemon.lines(Stream::kErr), errBefore);
        // The trace is read once the sync reply is in. A line the CDM writes later from its own
        // thread can fall outside this outcome, which is why waitForTrace exists.
        outcome.trace = since(traceLines(), traceBefore);
        return outcome;
    }

    // Starts the daemon and brings the CDM up; the rest of the test then sees
    // no late line from the CDM's start.
    ::testing::AssertionResult bringUp(DaemonProcess& daemon,
                                       Client& client,
                                       bool reportsInitialized = true) {
        ::testing::AssertionResult started = startAndConnect(daemon, client);
        if (!started) {
            return started;
        }
        // InitCdm's reply is only the echoed id, two bytes. CDM versions 8 and 9 send no
        // OnInitialized, so callers pass false for them.
        if (!client.send(request(0x0101, Command::kInitCdm))) {
            return ::testing::AssertionFailure() << "could not send InitCdm";
        }
        const std::optional<Bytes> reply = client.receive();
        if (reply != Bytes{0x01, 0x01}) {
            return ::testing::AssertionFailure()
                   << "InitCdm reply: " << ::testing::PrintToString(reply);
        }
        // Versions 10 and 11 report Initialize's outcome, from the CDM's thread.
        if (reportsInitialized && !daemon.waitForLine(Stream::kOut, kInitialized)) {
            return ::testing::AssertionFailure() << "no OnInitialized";
        }
        return ::testing::AssertionSuccess();
    }

    // Opens a decrypter; the reply must carry the kid and the clear-key challenge.
    static ::testing::AssertionResult openDecrypter(Client& client,
                                                    const Bytes& kid,
                                                    uint16_t id = 0x0201) {
        if (!client.send(initDecrypter(id, kid, widevineData(kid)))) {
            return ::testing::AssertionFailure() << "could not send InitDecrypter";
        }
        const Bytes challenge = bytesOf(challengeFor(kid));
        // The reply: the id, the kid with a 16-bit length, then the challenge with a 16-bit
        // length. For kKidA that is 2 + 2 + 16 + 2 + challenge bytes.
        const Bytes expected = concat({u16(id), u16(static_cast<uint16_t>(kid.size())), kid,
                                       u16(static_cast<uint16_t>(challenge.size())), challenge});
        const std::optional<Bytes> reply = client.receive();
        if (reply != expected) {
            return ::testing::AssertionFailure()
                   << "InitDecrypter reply: " << ::testing::PrintToString(reply);
        }
        return ::testing::AssertionSuccess();
    }

    // Hands in a license and confirms with CheckKeys that its key is usable.
    static ::testing::AssertionResult applyLicense(
        Client& client,
        const Bytes& kid,
        const std::vector<std::pair<Bytes, Bytes>>& keys) {
        // License itself gets no reply. CheckKeys, sent right after, is only answered once License
        // has been handled, so flag 1 shows the key reached the decrypter.
        if (!client.send(license(0x0301, kid, licenseFor(keys))) ||
            !client.send(checkKeys(0x0401, {kid}))) {
            return ::testing::AssertionFailure() << "could not send License";
        }
        const std::optional<Bytes> reply = client.receive();
        if (reply != checkKeysReply(0x0401, {{kid, 1}})) {
            return ::testing::AssertionFailure()
                   << "CheckKeys after License: " << ::testing::PrintToString(reply);
        }
        return ::testing::AssertionSuccess();
    }

    // Closing the connection ends the daemon, which must then exit normally.
    static ::testing::AssertionResult closeAndExit(DaemonProcess& daemon, Client& client) {
        client.close();
        return exitedNormally(daemon.waitForExit());
    }
};

// The three fixtures add nothing to DaemonCdmTest; they only group the tests by subject.
class DaemonCdmBringUpTest : public DaemonCdmTest {};
class DaemonCdmSessionTest : public DaemonCdmTest {};
class DaemonCdmDecryptTest : public DaemonCdmTest {};

// --- bring-up --------------------------------------------------------------

TEST_F(DaemonCdmBringUpTest, InitCdmCreatesVersion10AndKeepsStateFileAcrossRuns) {
    // Two daemon runs over the same directory: the CDM's counter in the state file goes from 1 to
    // 2, which shows the file persists.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // The state file stays; only the trace starts afresh.
        std::filesystem::remove(kTracePath);
        DaemonProcess daemon(cdmOptions());
        Client client;
        ASSERT_TRUE(startAndConnect(daemon, client));

        ASSERT_TRUE(client.send(request(0x1234, Command::kInitCdm)));
        EXPECT_EQ(client.receive(), (Bytes{0x12, 0x34}));
        const std::string stored = "StateFile instance=1 result=ok count=" + std::to_string(run);
        // The CDM writes the state file after InitCdm has been answered, so its trace line is
        // waited for.
        ASSERT_TRUE(waitForTrace(stored));

        const std::vector<std::string> trace = traceLines();
        EXPECT_TRUE(inOrder(
            trace, {"InitializeCdmModule",
                    "CreateCdmInstance version=10 key_system=com.widevine.alpha key_system_size=18 "
                    "result=accepted instance=1",
                    "Initialize instance=1 allow_distinctive_identifier=0 allow_persistent_state=0 "
                    "use_hw_secure_codecs=0",
                    "host.FileIO.Open instance=1 file_name=clearkey_state", stored}));
        // Version 10 was taken at once.
        EXPECT_EQ(named(trace, "CreateCdmInstance").size(), 1u);
        // The state file holds the run number as text: "1", then "2".
        EXPECT_EQ(readFile(kStatePath), std::to_string(run));
        // Written by replacement: no temporary file is left beside it.
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator("/var/lib/widevine")) {
            files.push_back(entry.path().string());
        }
        EXPECT_EQ(files, std::vector<std::string>{kStatePath});

        EXPECT_TRUE(closeAndExit(daemon, client));
    }
}

TEST_F(DaemonCdmBringUpTest, StartUpRemovesWhatAKilledWriteLeft) {
    // As a daemon killed in the middle of writing the state file leaves it.
    const std::string stale = kStatePath + "~Xy12Ab";
    // The real state file must survive start-up: only the temporary beside it is removed, and the
    // log counts exactly one.
    std::ofstream(kStatePath) << "1";
    std::ofstream(stale) << "half";
    DaemonProcess daemon(cdmOptions());
    Client client;
    ASSERT_TRUE(startAndConnect(daemon, client));
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_EQ(readFile(kStatePath), "1");
    EXPECT_TRUE(
        daemon.waitForLine(Stream::kOut, "Removed 1 stale temporary files of the CDM's storage"));
    EXPECT_TRUE(closeAndExit(daemon, client));
}

TEST_F(DaemonCdmBringUpTest, InitCdmWithoutUsableLibraryEndsDaemonWithoutReply) {
    const std::string emptyDirectory = "/var/run/no-cdm";
    // Both cases end the daemon at InitCdm without a reply. Only the second leaves trace lines,
    // because only there is the library loaded.
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::vector<std::string> trace;
    };
    const std::string refused =
        " key_system=com.widevine.alpha key_system_size=18 result=unsupported_version";
    const Case cases[] = {
        {"no library on the search path", {"LD_LIBRARY_PATH=" + emptyDirectory}, {}},
        // Loaded, asked for every version, and no instance: so no DeinitializeCdmModule.
        {"library that accepts no interface version",
         {"CLEARKEY_CDM_VERSIONS=7"},
         {"InitializeCdmModule", "CreateCdmInstance version=10" + refused,
          "CreateCdmInstance version=9" + refused, "CreateCdmInstance version=8" + refused,
          "CreateCdmInstance version=11" + refused}},
    };
    // Each case starts from cleared directories. The empty library directory is made again each
    // time, because the first case points LD_LIBRARY_PATH at it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearPrivateDirectories();
        std::filesystem::create_directory(emptyDirectory);
        DaemonProcess daemon(cdmOptions(c.environment));
        Client client;
        ASSERT_TRUE(startAndConnect(daemon, client));

        ASSERT_TRUE(client.send(request(0x0101, Command::kInitCdm)));
        EXPECT_TRUE(exitedNormally(daemon.waitForExit()));
        // Ended: nothing more can come.
        EXPECT_TRUE(client.staysQuiet());
        // The whole of stdout and stderr is compared, so no other line may appear on either
        // stream.
        EXPECT_EQ(daemon.lines(Stream::kOut),
                  (std::vector<std::string>{kWaiting, kConnected,
                                            "Error: Could not initialize drm library!"}));
        EXPECT_EQ(daemon.lines(Stream::kErr),
                  std::vector<std::string>{"Couldn't initiailize widevine lib"});
        EXPECT_EQ(traceLines(), c.trace);
        EXPECT_TRUE(namesRemoved());
    }
}

// Whether the process has a mapping of the development CDM (maps name the
// file a link leads to).
bool mapsCdm(pid_t pid) {
    // canonical resolves links, since /proc/PID/maps shows the path a link leads to. A line
    // matches when that path is its last field.
    const std::string library =
        std::filesystem::canonical(std::string(WIDEVINED_DEVCDM_DIR) + "/libwidevinecdm.so");
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() > library.size() &&
            line.compare(line.size() - library.size(), library.size(), library) == 0) {
            return true;
        }
    }
    return false;
}

// Loaded while the daemon waits, brought up only at InitCdm; without a
// library InitCdm fails as it does without the preload.
TEST_F(DaemonCdmBringUpTest, APreloadedLibraryIsBroughtUpOnlyAtInitCdm) {
    // With WIDEVINED_PRELOAD_CDM=1 the daemon logs kPreloading before kWaiting. With the library,
    // the CDM is mapped, but no CDM call is traced until InitCdm.
    const std::string kPreloading = "Loading libwidevinecdm.so ahead of the client";
    for (const bool withLibrary : {true, false}) {
        SCOPED_TRACE(withLibrary ? "library found" : "no library");
        clearPrivateDirectories();
        std::vector<std::string> environment = {"WIDEVINED_PRELOAD_CDM=1"};
        if (!withLibrary) {
            std::filesystem::create_directory("/var/run/no-cdm");
            environment.push_back("LD_LIBRARY_PATH=/var/run/no-cdm");
        }
        DaemonProcess daemon(cdmOptions(environment));
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(daemon.waitForLine(Stream::kOut, kWaiting));
        if (withLibrary) {
            const auto deadline = std::chrono::steady_clock::now() + kTimeout;
            // The mapping may only appear after kWaiting is printed, so the maps file is polled
            // every 5 ms up to kTimeout.
            while (!mapsCdm(daemon.pid()) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_TRUE(mapsCdm(daemon.pid()));
        }
        // An empty trace means InitializeCdmModule has not been called yet, even though the
        // library is mapped.
        EXPECT_EQ(traceLines(), std::vector<std::string>{});

        Client client;
        ASSERT_TRUE(client.connect());
        ASSERT_TRUE(client.send(request(0x0101, Command::kInitCdm)));
        if (withLibrary) {
            EXPECT_EQ(client.receive(), (Bytes{0x01, 0x01}));
            ASSERT_TRUE(waitForTrace("InitializeCdmModule"));
            // Exactly one InitializeCdmModule: the preload does not bring the module up a second
            // time.
            EXPECT_EQ(named(traceLines(), "InitializeCdmModule").size(), 1u);
            const std::vector<std::string> lines = daemon.lines(Stream::kOut);
            ASSERT_GE(lines.size(), 3u);
            EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
                      (std::vector<std::string>{kPreloading, kWaiting, kConnected}));
            EXPECT_TRUE(closeAndExit(daemon, client));
        } else {
            EXPECT_TRUE(exitedNormally(daemon.waitForExit()));
            EXPECT_TRUE(client.staysQuiet());
            EXPECT_EQ(daemon.lines(Stream::kOut),
                      (std::vector<std::string>{kPreloading, kWaiting, kConnected,
                                                "Error: Could not initialize drm library!"}));
            EXPECT_EQ(daemon.lines(Stream::kErr),
                      std::vector<std::string>{"Couldn't initiailize widevine lib"});
        }
    }
}

// 11 is asked for last, and only a version-11 instance reports metrics: the
// SDK version (1.0 as 1 << 32) and a name the daemon cannot know, both taken
// without a word.
TEST_F(DaemonCdmBringUpTest, EachInterfaceVersionIsAskedForInTurnAndDecrypts) {
    // `accepted` is the version the CDM will take, `asked` the versions the daemon must try in
    // order, and `reportsInitialized` whether that version prints OnInitialized.
    struct Case {
        const char* accepted;
        std::vector<std::string> asked;
        bool reportsInitialized;
        std::vector<std::string> metrics;  // metric_name=value
    };
    // The daemon tries 10, 9, 8 and then 11: accepting only 9 takes two tries, and accepting only
    // 11 takes all four.
    const Case cases[] = {
        {"10", {"10"}, true, {}},
        {"9", {"10", "9"}, false, {}},
        {"8", {"10", "9", "8"}, false, {}},
        {"11", {"10", "9", "8", "11"}, true, {"0=4294967296", "1000=0"}},
    };
    // 100 bytes: 16 clear, then 84 encrypted. The sample is used to check that every version
    // really decrypts.
    const Sample sample{100, 90000, kIv16, {{16, 84}}};
    const Bytes clear = pattern(sample.size, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("CLEARKEY_CDM_VERSIONS=") + c.accepted);
        clearPrivateDirectories();
        DaemonProcess daemon(cdmOptions({std::string("CLEARKEY_CDM_VERSIONS=") + c.accepted}));
        Client client;
        ASSERT_TRUE(bringUp(daemon, client, c.reportsInitialized));
        const std::vector<std::string> created = named(traceLines(), "CreateCdmInstance");
        EXPECT_EQ(fields(created, "version"), c.asked);
        ASSERT_FALSE(created.empty());
        // The last version tried must be the accepted one; every earlier one was refused.
        EXPECT_EQ(field(created.back(), "result"), "accepted");
        std::vector<std::string> metrics;
        for (const std::string& line : named(traceLines(), "host.ReportMetrics")) {
            metrics.push_back(field(line, "metric_name").value_or("?") + "=" +
                              field(line, "value").value_or("?"));
        }
        EXPECT_EQ(metrics, c.metrics);
        std::vector<std::string> out = {kWaiting, kConnected};
        if (c.reportsInitialized) {
            out.push_back(kInitialized);
        }
        EXPECT_EQ(daemon.lines(Stream::kOut), out);
        EXPECT_TRUE(daemon.lines(Stream::kErr).empty());

        ASSERT_TRUE(openDecrypter(client, kKidA));
        ASSERT_TRUE(applyLicense(client, kKidA, {{kKidA, kKeyA}}));
        AudioBuffer buffer;
        ASSERT_TRUE(buffer.map());
        buffer.write(0, encrypt(kKeyA, sample, clear));
        const std::optional<Outcome> outcome =
            exchange(daemon, client, decryptSample(0x0801, kKidA, sample));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->replies, std::vector<Bytes>{concat({u16(0x0801), result(sample)})});
        EXPECT_EQ(buffer.read(0, sample.size), clear);
        EXPECT_EQ(fields(named(outcome->trace, "Decrypt"), "status"),
                  std::vector<std::string>{"0"});

        EXPECT_TRUE(closeAndExit(daemon, client));
    }
}

TEST_F(DaemonCdmBringUpTest, SecondInitCdmReplacesContextAndItsDecrypters) {
    DaemonProcess daemon(cdmOptions());
    Client client;
    ASSERT_TRUE(bringUp(daemon, client));
    ASSERT_TRUE(openDecrypter(client, kKidA));
    ASSERT_TRUE(applyLicense(client, kKidA, {{kKidA, kKeyA}}));

    const size_t traceBefore = traceLines().size();
    const size_t outBefore = daemon.lines(Stream::kOut).size();
    ASSERT_TRUE(client.send(request(0x0102, Command::kInitCdm)));
    EXPECT_EQ(client.receive(), (Bytes{0x01, 0x02}));
    // The old context's one decrypter is destroyed, so kDestroying appears exactly once.
    EXPECT_EQ(daemon.count(Stream::kOut, kDestroying), 1u);
    // The new instance is built before the old one goes.
    EXPECT_TRUE(
        inOrder(since(traceLines(), traceBefore),
                {"InitializeCdmModule",
                 "CreateCdmInstance version=10 key_system=com.widevine.alpha key_system_size=18 "
                 "result=accepted instance=2",
                 "CloseSession instance=1 promise=3 session_id=1000", "Destroy instance=1",
                 "DeinitializeCdmModule"}));
    // The new instance's OnInitialized comes from its own thread, in any order.
    ASSERT_TRUE(waitForCount(daemon, kInitialized, 2));
    std::vector<std::string> out = since(daemon.lines(Stream::kOut), outBefore);
    std::sort(out.begin(), out.end());
    // Sorted, because kDestroying and the new OnInitialized come from different threads in either
    // order.
    EXPECT_EQ(out, (std::vector<std::string>{kDestroying, kInitialized}));

    // The old decrypter is gone with its context.
    std::optional<Outcome> outcome = exchange(daemon, client, checkKeys(0x0402, {kKidA}));
    ASSERT_TRUE(outcome);
    // Flag 0: the key licensed on the old instance went with its decrypter.
    EXPECT_EQ(outcome->replies, std::vector<Bytes>{checkKeysReply(0x0402, {{kKidA, 0}})});
    // A sample for kKidA gets no reply at all: the daemon only logs kNoDecrypter, and the CDM sees
    // no Decrypt.
    outcome = exchange(daemon, client, decryptSample(0x0802, kKidA, {100, 0, kIv16, {}}));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->replies.empty());
    EXPECT_EQ(outcome->err, std::vector<std::string>{kNoDecrypter});
    EXPECT_TRUE(outcome->trace.empty());

    // And can be set up again on the new instance.
    ASSERT_TRUE(openDecrypter(client, kKidA, 0x0203));
    ASSERT_TRUE(applyLicense(client, kKidA, {{kKidA, kKeyA}}));
    // One UpdateSession per instance: the second license reached the new instance, 2.
    EXPECT_EQ(fields(named(traceLines(), "UpdateSession"), "instance"),
              (std::vector<std::string>{"1", "2"}));

    EXPECT_TRUE(closeAndExit(daemon, client));
}

// --- decrypter sessions ----------------------------------------------------

TEST_F(DaemonCdmSessionTest, InitDecrypterRepliesWithKidAndChallenge) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        Bytes pssh;
        // What the CDM must be given.
        Bytes initData;
    };
    const Bytes data = widevineData(kKidA);
    // Bare PSSH data is wrapped into a box before it reaches the CDM, while a complete box passes
    // unchanged, so every case expects the same init data. CLEARKEY_CDM_SYNC=1 makes the CDM send
    // its message within the call.
    const Case cases[] = {
        {"bare data, message from the CDM's thread", {}, data, psshBox(data)},
        {"bare data, message inside the call", {"CLEARKEY_CDM_SYNC=1"}, data, psshBox(data)},
        {"complete box, passed on as it is", {}, psshBox(data), psshBox(data)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearPrivateDirectories();
        DaemonProcess daemon(cdmOptions(c.environment));
        Client client;
        ASSERT_TRUE(bringUp(daemon, client));

        const std::optional<Outcome> outcome =
            exchange(daemon, client, initDecrypter(0x0201, kKidA, c.pssh));
        ASSERT_TRUE(outcome);
        const Bytes challenge = bytesOf(challengeFor(kKidA));
        ASSERT_EQ(outcome->replies.size(), 1u);
        const Bytes& reply = outcome->replies[0];
        // 2 id + 2 kid length + 16 kid + 2 challenge length + the challenge.
        EXPECT_EQ(reply.size(), 2 + 2 + 16 + 2 + challenge.size());
        EXPECT_EQ(reply, concat({{0x02, 0x01, 0x00, 0x10},
                                 kKidA,
                                 u16(static_cast<uint16_t>(challenge.size())),
                                 challenge}));

        // The logged PSSH size is what the client sent: 20 for bare data, 52 for the box around
        // it.
        const std::string size = std::to_string(c.pssh.size());
        EXPECT_EQ(outcome->out,
                  (std::vector<std::string>{
                      kGotPssh, "ReceivedInitDecrypter | DefaultKID Size: 16 PSSH Size: " + size,
                      "Widevine: CreateSessionAndGenerateRequest, PSSH Size: " + size,
                      "[CDMMessage] Session: 1000 Msg: kSessionMessage DataSize: " +
                          std::to_string(challenge.size()) + " Status: 0",
                      "Challenge ready!"}));
        EXPECT_TRUE(outcome->err.empty());
        EXPECT_EQ(named(outcome->trace, "CreateSessionAndGenerateRequest"),
                  std::vector<std::string>{
                      "CreateSessionAndGenerateRequest instance=1 promise=1 session_type=0 "
                      "init_data_type=0 init_data_size=" +
                      std::to_string(c.initData.size()) + " init_data=" + toHex(c.initData)});

        EXPECT_TRUE(closeAndExit(daemon, client));
    }
}

// The longest reply there is: as many empty key ids as a request holds, each
// answered with three bytes. The default send buffer refused it.
TEST_F(DaemonCdmSessionTest, TheLongestCheckKeysIsAnswered) {
    DaemonProcess daemon(cdmOptions());
    Client client;
    ASSERT_TRUE(startAndConnect(daemon, client));
    // Empty kids take 2 bytes each in the request, so (kMaxRequestSize - kRequestHeaderSize) / 2
    // of them fill it. At 3 bytes per answer the reply reaches kMaxReplySize. CheckKeys is
    // answered here without InitCdm.
    const std::vector<Bytes> kids((wire::kMaxRequestSize - wire::kRequestHeaderSize) / 2);
    const Bytes asked = checkKeys(0x0401, kids);
    ASSERT_LE(asked.size(), wire::kMaxRequestSize);
    ASSERT_TRUE(client.send(asked));
    const std::optional<Bytes> reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), wire::kMaxReplySize);
    EXPECT_EQ(*reply, checkKeysReply(0x0401, std::vector<std::pair<Bytes, uint8_t>>(kids.size(),
                                                                                    {Bytes(), 0})));
    EXPECT_TRUE(daemon.lines(Stream::kErr).empty());
    EXPECT_TRUE(closeAndExit(daemon, client));
}

TEST_F(DaemonCdmSessionTest, CheckKeysTellsOnlyLicensedDefaultKeys) {
    DaemonProcess daemon(cdmOptions());
    Client client;
    ASSERT_TRUE(bringUp(daemon, client));
    ASSERT_TRUE(openDecrypter(client, kKidA));

    std::optional<Outcome> outcome = exchange(daemon, client, checkKeys(0x0401, {kKidA}));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->replies, std::vector<Bytes>{checkKeysReply(0x0401, {{kKidA, 0}})});

    // A license for a kid no decrypter has never reaches the CDM.
    outcome = exchange(daemon, client, license(0x0301, kKidB, licenseFor({{kKidB, kKeyB}})));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->replies.empty());
    EXPECT_EQ(outcome->out, std::vector<std::string>{"Got widevine license!"});
    // The unknown kid costs only a stderr line: no reply, and no UpdateSession.
    EXPECT_EQ(outcome->err, std::vector<std::string>{"Error while finding decrypter!"});
    EXPECT_TRUE(outcome->trace.empty());

    // Two keys, A and C; only A is a decrypter's default key id.
    outcome = exchange(daemon, client,
                       license(0x0302, kKidA, licenseFor({{kKidA, kKeyA}, {kKidC, kKeyC}})));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->replies.empty());
    EXPECT_TRUE(outcome->err.empty());
    // One UpdateSession on the only session, 1000, and the CDM reports both keys in the license.
    EXPECT_TRUE(inOrder(outcome->trace,
                        {"UpdateSession instance=1 promise=2 session_id=1000 "
                         "response_size=" +
                             std::to_string(licenseFor({{kKidA, kKeyA}, {kKidC, kKeyC}}).size()),
                         "host.OnSessionKeysChange instance=1 session_id=1000 "
                         "has_additional_usable_key=1 keys=2 key_ids=" +
                             toHex(kKidA) + "," + toHex(kKidC)}));

    // Matching is by whole kid, length included: A's first 8 bytes, A with a zero byte added, and
    // an empty kid all get flag 0, and so does C, which is licensed but is no decrypter's default.
    const Bytes kidAShort(kKidA.begin(), kKidA.begin() + 8);
    const Bytes kidALong = concat({kKidA, {0x00}});
    outcome = exchange(daemon, client, checkKeys(0x0403, {kKidA, kKidC, kidAShort, kidALong, {}}));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->replies,
              std::vector<Bytes>{checkKeysReply(
                  0x0403, {{kKidA, 1}, {kKidC, 0}, {kidAShort, 0}, {kidALong, 0}, {{}, 0}})});

    EXPECT_TRUE(closeAndExit(daemon, client));
}

TEST_F(DaemonCdmSessionTest, RepeatedInitDecrypterIsIgnoredAndKeylessPsshGivesUp) {
    DaemonProcess daemon(cdmOptions());
    Client client;
    ASSERT_TRUE(bringUp(daemon, client));
    ASSERT_TRUE(openDecrypter(client, kKidA));

    const Bytes data = widevineData(kKidA);
    // A second InitDecrypter for an open kid only logs its two lines: no reply, no new session,
    // and no trace.
    std::optional<Outcome> outcome = exchange(daemon, client, initDecrypter(0x0202, kKidA, data));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->replies.empty());
    EXPECT_EQ(outcome->out,
              (std::vector<std::string>{kGotPssh,
                                        "ReceivedInitDecrypter | DefaultKID Size: 16 PSSH Size: " +
                                            std::to_string(data.size())}));
    EXPECT_TRUE(outcome->err.empty());
    EXPECT_TRUE(outcome->trace.empty());

    // Algorithm and a content id, but no key id: the CDM refuses the session
    // and never sends a message for it.
    const Bytes keyless = {0x08, 0x01, 0x22, 0x03, 'a', 'b', 'c'};
    // The daemon waits 10 s for a challenge that never comes, so the sync reply is given
    // kChallengeGiveUp.
    outcome = exchange(daemon, client, initDecrypter(0x0203, kKidB, keyless), kChallengeGiveUp);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->replies.empty());
    // The decrypter that gave up closes its (never opened) session on the way out.
    EXPECT_EQ(outcome->out,
              (std::vector<std::string>{
                  kGotPssh, "ReceivedInitDecrypter | DefaultKID Size: 16 PSSH Size: 7",
                  "Widevine: CreateSessionAndGenerateRequest, PSSH Size: 7", kDestroying}));
    EXPECT_EQ(outcome->err, std::vector<std::string>{kNoDecrypterCreated});
    // 39 = 32 box bytes + 7 data bytes. The CDM rejects the promise instead of sending a message.
    EXPECT_TRUE(inOrder(outcome->trace,
                        {"CreateSessionAndGenerateRequest instance=1 promise=1 session_type=0 "
                         "init_data_type=0 init_data_size=39 init_data=" +
                             toHex(psshBox(keyless)),
                         "host.OnRejectPromise instance=1 promise=1 exception=0"}));
    EXPECT_TRUE(named(outcome->trace, "host.OnSessionMessage").empty());

    // The given-up decrypter is gone: kid B can be opened, and its new
    // session is the one that gets B's license.
    ASSERT_TRUE(openDecrypter(client, kKidB, 0x0204));
    ASSERT_TRUE(applyLicense(client, kKidB, {{kKidB, kKeyB}}));
    outcome = exchange(daemon, client, checkKeys(0x0404, {kKidA, kKidB}));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->replies,
              std::vector<Bytes>{checkKeysReply(0x0404, {{kKidA, 0}, {kKidB, 1}})});

    EXPECT_TRUE(closeAndExit(daemon, client));
}

TEST_F(DaemonCdmSessionTest, ClientLeavingWithDecrypterEndsDaemonCleanly) {
    DaemonProcess daemon(cdmOptions());
    Client client;
    ASSERT_TRUE(bringUp(daemon, client));
    ASSERT_TRUE(openDecrypter(client, kKidA));
    ASSERT_TRUE(applyLicense(client, kKidA, {{kKidA, kKeyA}}));

    EXPECT_TRUE(closeAndExit(daemon, client));
    // On the client's leaving, the daemon destroys the decrypter and closes the session before the
    // CDM is destroyed and the module deinitialized.
    EXPECT_EQ(daemon.count(Stream::kOut, kDestroying), 1u);
    EXPECT_TRUE(daemon.lines(Stream::kErr).empty());
    EXPECT_TRUE(inOrder(traceLines(), {"CloseSession instance=1 promise=3 session_id=1000",
                                       "Destroy instance=1", "DeinitializeCdmModule"}));
    EXPECT_TRUE(namesRemoved());
}

// --- sample decryption -----------------------------------------------------

TEST_F(DaemonCdmDecryptTest, SamplesAreDecryptedInPlace) {
    struct Case {
        const char* name;
        Sample sample;
    };
    // Row sums equal each size: 5+37+3+20+7+29 = 101, 0+40+12+24+0+9 = 85. The whole-region case
    // leaves no room for the sentinel.
    const Case cases[] = {
        {"count 0: all encrypted", {100, 1, kIv16, {}}},
        {"clear head", {100, 0x0123456789abcdefULL, kIv16, {{16, 84}}}},
        {"runs across AES blocks", {101, 3, kIv16, {{5, 37}, {3, 20}, {7, 29}}}},
        {"zero-length clear runs", {85, 4, kIv16, {{0, 40}, {12, 24}, {0, 9}}}},
        {"8-byte IV", {100, 5, kIv8, {{16, 84}}}},
        {"the whole region", {static_cast<uint32_t>(kRegionSize), 6, kIv16, {}}},
    };
    DaemonProcess daemon(cdmOptions());
    Client client;
    ASSERT_TRUE(bringUp(daemon, client));
    ASSERT_TRUE(openDecrypter(client, kKidA));
    ASSERT_TRUE(applyLicense(client, kKidA, {{kKidA, kKeyA}}));
    AudioBuffer buffer;
    ASSERT_TRUE(buffer.map());
    // Written right after each sample, the sentinel must read back unchanged, so no byte past the
    // sample's size was written.
    const Bytes sentinel(16, 0x5a);

    uint16_t id = 0x0800;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const Sample& sample = c.sample;
        // Seeded from the request id, so each case starts from different clear data.
        const Bytes clear = pattern(sample.size, static_cast<uint8_t>(id));
        const Bytes encrypted = encrypt(kKeyA, sample, clear);
        // Ciphertext equal to the clear data would make the in-place check pass without any
        // decryption.
        ASSERT_NE(encrypted, clear);
        buffer.write(0, encrypted);
        const bool room = sample.size + sentinel.size() <= kRegionSize;
        if (room) {
            buffer.write(sample.size, sentinel);
        }

        const std::optional<Outcome> outcome =
            exchange(daemon, client, decryptSample(id, kKidA, sample));
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->replies, std::vector<Bytes>{concat({u16(id), result(sample)})});
        // 15 = 2 id + 1 status + 4 size + 8 pts.
        EXPECT_EQ(outcome->replies[0].size(), 15u);
        EXPECT_TRUE(buffer.read(0, sample.size) == clear) << "the sample is not the clear data";
        if (room) {
            EXPECT_EQ(buffer.read(sample.size, sentinel.size()), sentinel);
        }
        EXPECT_TRUE(outcome->out.empty());
        EXPECT_TRUE(outcome->err.empty());

        // The CDM is given 16-byte IVs: an 8-byte IV arrives with 8 zero bytes after it.
        Bytes iv(16, 0);
        std::copy(sample.iv.begin(), sample.iv.end(), iv.begin());
        const std::vector<std::string> decrypts = named(outcome->trace, "Decrypt");
        ASSERT_EQ(decrypts.size(), 1u);
        EXPECT_EQ(decrypts[0],
                  "Decrypt instance=1 data=set data_size=" + std::to_string(sample.size) +
                      " key_id_size=16 key_id=" + toHex(kKidA) + " iv_size=16 iv=" + toHex(iv) +
                      " num_subsamples=" + std::to_string(std::max<size_t>(1, sample.runs.size())) +
                      " subsamples=" + traceTable(sample) +
                      " encryption_scheme=1 pattern_crypt=0 pattern_skip=0 timestamp=0 status=0");
    }
}

TEST_F(DaemonCdmDecryptTest, RawDataPacketsAreDecryptedBackToBack) {
    const std::vector<Sample> packets = {
        {100, 90000, kIv16, {}},
        {200, 93000, kIv8, {{10, 90}, {20, 80}}},
        {50, 96000, {0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x09, 0x08}, {{3, 47}}},
    };
    DaemonProcess daemon(cdmOptions());
    Client client;
    ASSERT_TRUE(bringUp(daemon, client));
    ASSERT_TRUE(openDecrypter(client, kKidA));
    ASSERT_TRUE(applyLicense(client, kKidA, {{kKidA, kKeyA}}));
    AudioBuffer buffer;
    ASSERT_TRUE(buffer.map());

    Bytes clear;
    // The reply starts with the id 0x0a01 and the count 3, followed by one 13-byte result per
    // packet.
    Bytes reply = {0x0a, 0x01, 0x03};
    size_t offset = 0;
    for (const Sample& packet : packets) {
        // The packets lie back to back at offsets 0, 100 and 300, and the sentinel goes at 350.
        const Bytes packetClear = pattern(packet.size, static_cast<uint8_t>(offset));
        buffer.write(offset, encrypt(kKeyA, packet, packetClear));
        clear.insert(clear.end(), packetClear.begin(), packetClear.end());
        const Bytes packetResult = result(packet);
        reply.insert(reply.end(), packetResult.begin(), packetResult.end());
        offset += packet.size;
    }
    const Bytes sentinel(16, 0x5a);
    buffer.write(offset, sentinel);

    const std::optional<Outcome> outcome =
        exchange(daemon, client, decryptRawData(0x0a01, kKidA, packets));
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->replies, std::vector<Bytes>{reply});
    // 42 = 2 id + 1 count + 3 × 13 (status, size, pts).
    EXPECT_EQ(reply.size(), 42u);
    EXPECT_TRUE(buffer.read(0, clear.size()) == clear) << "the packets are not the clear data";
    EXPECT_EQ(buffer.read(offset, sentinel.size()), sentinel);
    const std::vector<std::string> decrypts = named(outcome->trace, "Decrypt");
    EXPECT_EQ(fields(decrypts, "data_size"), (std::vector<std::string>{"100", "200", "50"}));
    EXPECT_EQ(fields(decrypts, "subsamples"),
              (std::vector<std::string>{"0:100", "10:90,20:80", "3:47"}));
    EXPECT_EQ(fields(decrypts, "status"), (std::vector<std::string>{"0", "0", "0"}));
}

// The key id goes to the CDM with its own length.
TEST_F(DaemonCdmDecryptTest, ShortDefaultKeyIdIsPassedWithItsLength) {
    // An 8-byte kid: the trace must show key_id_size=8, not a kid padded to 16.
    const Bytes kid = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58};
    const Sample sample{64, 7, kIv16, {{8, 56}}};
    DaemonProcess daemon(cdmOptions());
    Client client;
    ASSERT_TRUE(bringUp(daemon, client));
    ASSERT_TRUE(openDecrypter(client, kid));
    ASSERT_TRUE(applyLicense(client, kid, {{kid, kKeyA}}));
    AudioBuffer buffer;
    ASSERT_TRUE(buffer.map());
    const Bytes clear = pattern(sample.size, 9);
    buffer.write(0, encrypt(kKeyA, sample, clear));

    const std::optional<Outcome> outcome =
        exchange(daemon, client, decryptSample(0x0801, kid, sample));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->replies, std::vector<Bytes>{concat({u16(0x0801), result(sample)})});
    EXPECT_EQ(buffer.read(0, sample.size), clear);
    const std::vector<std::string> decrypts = named(outcome->trace, "Decrypt");
    EXPECT_EQ(fields(decrypts, "key_id_size"), std::vector<std::string>{"8"});
    EXPECT_EQ(fields(decrypts, "key_id"), std::vector<std::string>{toHex(kid)});
}

TEST_F(DaemonCdmDecryptTest, RefusedSamplesAreAnsweredAndOutOfBoundsOnesNeverReachCdm) {
    // After the reply: the clear data, the bytes as the test left them, or
    // whatever the CDM did (its failures leave the bytes undefined).
    enum class After { kClear, kUntouched, kUnchecked };
    struct Placed {
        size_t offset;
        Sample sample;
        After after;
    };
    struct Case {
        const char* name;
        Bytes kid;
        bool rawData;
        std::vector<Placed> samples;
        // Reply tails after the request id; none: no reply at all.
        std::vector<Bytes> replies;
        std::vector<std::string> out;
        std::vector<std::string> err;
        // The status of each Decrypt call the CDM saw.
        std::vector<std::string> decrypts;
    };
    // longIv has a 20-byte IV. tooLong is one byte larger than the region. almostAll plus
    // oneTooMany reach one byte past it. shortTable claims 2 rows but sends 1. The rows of
    // rowsShort sum to 99 and those of rowsOver to 106, against a size of 100.
    const Sample ok100{100, 11, kIv16, {}};
    const Sample ok50{50, 12, kIv16, {{2, 48}}};
    const Sample longIv{100, 13, Bytes(20, 0x01), {}};
    const Sample tooLong{static_cast<uint32_t>(kRegionSize + 1), 14, kIv16, {}};
    const Sample almostAll{static_cast<uint32_t>(kRegionSize - 100), 15, kIv16, {}};
    const Sample oneTooMany{101, 16, kIv16, {}};
    const Sample shortTable{100, 17, kIv16, {{16, 84}}, 2};
    const Sample rowsShort{100, 18, kIv16, {{16, 80}, {0, 3}}};
    const Sample rowsOver{100, 19, kIv16, {{16, 90}}};
    const Bytes failed = {wire::kStatusFailed};
    // The number in each log line equals the CDM's Decrypt status in the trace, "2" or "4".
    const std::string cdmNoKey = "WidevineDecrypter::decrypt failed 2";
    const std::string cdmDecryptError = "WidevineDecrypter::decrypt failed 4";

    // An unknown kid gets no reply, only kNoDecrypter. Other refusals reply with the failed
    // status. For packets, the count byte is the number asked, but results stop at the first
    // failure and later packets are left alone.
    const Case cases[] = {
        {"sample for a kid no decrypter has",
         kKidC,
         false,
         {{0, ok100, After::kUntouched}},
         {},
         {},
         {kNoDecrypter},
         {}},
        {"packets for a kid no decrypter has",
         kKidC,
         true,
         {{0, ok100, After::kUntouched}},
         {},
         {},
         {kNoDecrypter},
         {}},
        {"decrypter whose license has not arrived",
         kKidB,
         false,
         {{0, ok100, After::kUnchecked}},
         {failed},
         {cdmNoKey},
         {kDecryptError},
         {"2"}},
        {"second of three packets refused by the CDM",
         kKidA,
         true,
         {{0, ok100, After::kClear},
          {100, longIv, After::kUnchecked},
          {200, ok50, After::kUntouched}},
         {concat({{0x03}, result(ok100), failed})},
         {cdmDecryptError},
         {kDecryptError},
         {"0", "4"}},
        {"sample one byte larger than the region",
         kKidA,
         false,
         {{0, tooLong, After::kUntouched}},
         {failed},
         {},
         {kDecryptError},
         {}},
        {"packets reaching one byte past the region",
         kKidA,
         true,
         {{0, almostAll, After::kClear}, {almostAll.size, oneTooMany, After::kUntouched}},
         {concat({{0x02}, result(almostAll), failed})},
         {},
         {kDecryptError},
         {"0"}},
        {"table shorter than its count",
         kKidA,
         false,
         {{0, shortTable, After::kUntouched}},
         {failed},
         {},
         {kDecryptError},
         {}},
        {"last packet's table shorter than its count",
         kKidA,
         true,
         {{0, ok100, After::kClear}, {100, shortTable, After::kUntouched}},
         {concat({{0x02}, result(ok100), failed})},
         {},
         {kDecryptError},
         {"0"}},
        {"rows short of the sample size",
         kKidA,
         false,
         {{0, rowsShort, After::kUntouched}},
         {failed},
         {},
         {kDecryptError},
         {}},
        {"rows beyond the sample size",
         kKidA,
         false,
         {{0, rowsOver, After::kUntouched}},
         {failed},
         {},
         {kDecryptError},
         {}},
    };

    // A is licensed, B has a decrypter but no license, and C has neither, which gives the three
    // kinds of kid the cases need.
    DaemonProcess daemon(cdmOptions());
    Client client;
    ASSERT_TRUE(bringUp(daemon, client));
    ASSERT_TRUE(openDecrypter(client, kKidA));
    ASSERT_TRUE(applyLicense(client, kKidA, {{kKidA, kKeyA}}));
    ASSERT_TRUE(openDecrypter(client, kKidB, 0x0202));
    AudioBuffer buffer;
    ASSERT_TRUE(buffer.map());

    uint16_t id = 0x0900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        std::vector<Bytes> expected;  // what each placed sample must read back as
        std::vector<Sample> samples;
        for (const Placed& placed : c.samples) {
            // Writing is clamped to the region: tooLong at 0 writes kRegionSize bytes, and
            // oneTooMany at kRegionSize - 100 writes 100.
            const size_t fits = std::min<size_t>(placed.sample.size, kRegionSize - placed.offset);
            const Bytes clear = pattern(fits, static_cast<uint8_t>(id + placed.offset));
            // Only samples expected to decrypt are encrypted. The others are written as plain
            // pattern and must read back unchanged, showing the daemon never touched them.
            const Bytes written =
                placed.after == After::kClear ? encrypt(kKeyA, placed.sample, clear) : clear;
            buffer.write(placed.offset, written);
            expected.push_back(placed.after == After::kClear ? clear : written);
            samples.push_back(placed.sample);
        }
        // DecryptSample carries only the first placed sample.
        const Bytes message = c.rawData ? decryptRawData(id, c.kid, samples)
                                        : decryptSample(id, c.kid, samples.front());

        const std::optional<Outcome> outcome = exchange(daemon, client, message);
        ASSERT_TRUE(outcome);
        std::vector<Bytes> replies;
        for (const Bytes& tail : c.replies) {
            replies.push_back(concat({u16(id), tail}));
        }
        EXPECT_EQ(outcome->replies, replies);
        EXPECT_EQ(outcome->out, c.out);
        EXPECT_EQ(outcome->err, c.err);
        EXPECT_EQ(fields(named(outcome->trace, "Decrypt"), "status"), c.decrypts);
        for (size_t i = 0; i < c.samples.size(); ++i) {
            const Placed& placed = c.samples[i];
            // kUnchecked samples are skipped: the CDM's failures leave their bytes undefined.
            if (placed.after != After::kUnchecked) {
                EXPECT_TRUE(buffer.read(placed.offset, expected[i].size()) == expected[i])
                    << "sample " << i << " at " << placed.offset;
            }
        }
    }
}

}  // namespace
