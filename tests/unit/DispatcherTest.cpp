/*
 * Raw request messages go to a Dispatcher that routes every command to a Recorder; each Recorder
 * writes its handler's call as one line of text. Each run's call lines, the replies sent to the
 * sink (as hex), and captured standard output and error are compared with a table row. A message
 * is a two-byte request id, a one-byte command code, then that command's fields; spaces and '|' in
 * the row's hex only annotate. The rows show which truncations drop a request silently, which
 * print an error, and which get a three-byte failure reply. They also show which commands still
 * call their handler with what was read.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/Dispatcher.h"
#include "protocol/CheckKeys.h"
#include "protocol/DecodeVideo.h"
#include "protocol/DecryptRawData.h"
#include "protocol/DecryptSample.h"
#include "protocol/DrainVideo.h"
#include "protocol/InitCdm.h"
#include "protocol/InitDecrypter.h"
#include "protocol/InitVideoDecoder.h"
#include "protocol/License.h"
#include "protocol/ResetVideoDecoder.h"
#include "tests/support/CapturedOutput.h"
#include "tests/support/Hex.h"
#include "tests/support/RequestText.h"

using testing_support::fromHex;
using testing_support::toHex;

namespace {

using testing_support::describe;

// Joins one column of a subsample table as "[a,b]": clearBytes when clear is true, cryptoBytes
// otherwise, and "[]" for no entries. For entries {20,980} and {5,0} the clear column is "[20,5]".
std::string list(const std::vector<wire::SubsampleEntry>& entries, bool clear) {
    std::ostringstream text;
    text << "[";
    for (size_t i = 0; i < entries.size(); ++i) {
        // A comma goes before every entry except the first.
        text << (i ? "," : "") << (clear ? entries[i].clearBytes : entries[i].cryptoBytes);
    }
    text << "]";
    return text.str();
}

// How each handler call is written, so a table row can name the call it expects.
std::string describe(const wire::InitVideoDecoderRequest& r) {
    // Byte fields print as hex. The codec goes through int() so that a byte-sized value prints as
    // a number, like "codec=2".
    std::ostringstream args;
    args << "kid=" << toHex(r.defaultKid) << " codec=" << int(r.codec) << " w=" << r.width
         << " h=" << r.height << " extra=" << toHex(r.extraData);
    return args.str();
}
std::string describe(const wire::SampleFields& s) {
    std::ostringstream args;
    // pts prints as a signed 64-bit number, so eight 0xff bytes read as -1. count is the declared
    // subsampleCount, printed apart from the entries kept, so a row can show "count=2" with one
    // entry.
    args << "size=" << s.size << " pts=" << static_cast<int64_t>(s.pts) << " iv=" << toHex(s.iv)
         << " count=" << s.subsampleCount << " clear=" << list(s.subsamples, true)
         << " crypto=" << list(s.subsamples, false);
    return args.str();
}
std::string describe(const wire::DecodeVideoRequest& r) {
    // A DecodeVideo request is written as its frame's fields alone.
    return describe(r.frame);
}
std::string describe(const wire::DecryptSampleRequest& r) {
    return "kid=" + toHex(r.defaultKid) + " " + describe(r.sample);
}
std::string describe(const wire::DecryptRawDataRequest& r) {
    // The packet count comes first, then each packet's fields inside braces, in order.
    std::string args =
        "kid=" + toHex(r.defaultKid) + " packets=" + std::to_string(r.packets.size());
    for (const wire::PacketInfo& p : r.packets) {
        args += " {" + describe(p) + "}";
    }
    return args;
}

// The handler calls' names in the table rows, by command code.
constexpr const char* kCallNames[] = {
    "",
    "initCdm",
    "initDecrypter",
    "license",
    "checkKeys",
    "initVideoDecoder",
    "decodeVideo",
    "drainVideo",
    "decryptSample",
    "resetVideoDecoder",
    "decryptRawData",
};

// Writes each call of one command's handler as one line.
template <typename Request>
class Recorder : public RequestHandler<Request> {
public:
    // Only a reference to the list is kept, so the list must outlive the recorder.
    explicit Recorder(std::vector<std::string>& calls) : calls_(calls) {}

    // Writes a line such as "initCdm(1234)": the command's name, the request id in hex, and the
    // fields after a space only when describe gave any. Fieldless commands give none.
    void handle(uint16_t id, Request& request) override {
        // This resolves to one of the overloads above or to testing_support's describe, brought in
        // by the using-declaration.
        const std::string args = describe(request);
        std::ostringstream line;
        // The name is indexed by the command code, so Request::kCommand must be from 1 to 10.
        // std::hex turns id 10 into "a" and 0x1234 into "1234"; args is a string, so the flag does
        // not touch it.
        line << kCallNames[static_cast<size_t>(Request::kCommand)] << "(" << std::hex << id
             << (args.empty() ? "" : " ") << args << ")";
        calls_.push_back(line.str());
    }

private:
    std::vector<std::string>& calls_;
};

// A recorder for each command, all routed.
template <typename... Requests>
class Recorders {
public:
    // Every recorder writes to the same list, so the calls of one dispatch appear in the order the
    // handlers ran.
    Recorders(std::vector<std::string>& calls, Dispatcher& dispatcher)
        : recorders_(Recorder<Requests>(calls)...) {
        // std::apply unpacks the tuple, and the fold expression routes each recorder to the
        // dispatcher in turn.
        std::apply([&](auto&... recorder) { (dispatcher.route(recorder), ...); }, recorders_);
    }

private:
    // Holds one recorder per listed request type, for as long as the Recorders object lives.
    std::tuple<Recorder<Requests>...> recorders_;
};

using EveryCommand = Recorders<wire::InitCdmRequest,
                               wire::InitDecrypterRequest,
                               wire::LicenseRequest,
                               wire::CheckKeysRequest,
                               wire::InitVideoDecoderRequest,
                               wire::DecodeVideoRequest,
                               wire::DrainVideoRequest,
                               wire::DecryptSampleRequest,
                               wire::ResetVideoDecoderRequest,
                               wire::DecryptRawDataRequest>;

class HexReplies : public ReplySink {
public:
    std::vector<std::string> replies;
    // Each reply is kept as hex, so it compares directly with a row's reply text.
    void send(const Bytes& reply) override { replies.push_back(toHex(reply)); }
};

struct Outcome {
    std::vector<std::string> calls;
    std::vector<std::string> replies;  // hex
    std::string out;
    std::string err;
};

// A new sink, dispatcher and set of recorders for each message, so nothing carries from one row to
// the next. The recorders are declared last, so they are destroyed first at return.
Outcome dispatch(const std::vector<uint8_t>& message) {
    Outcome outcome;
    HexReplies sink;
    Dispatcher dispatcher(sink);
    EveryCommand recorders(outcome.calls, dispatcher);
    // The dispatch runs inside capture, which returns what it wrote to standard output and
    // standard error.
    const testing_support::Output printed =
        testing_support::capture([&] { dispatcher.dispatch(message.data(), message.size()); });
    outcome.out = printed.out;
    outcome.err = printed.err;
    outcome.replies = sink.replies;
    return outcome;
}

// Sixteen zero bytes in hex: what an empty iv becomes.
const std::string kZeroIv = "00000000000000000000000000000000";

// One table case: the request message in annotated hex, and the handler call, reply and printed
// text it must produce.
struct Row {
    const char* name;
    const char* request;  // annotated hex
    const char* call;     // "" when no handler may be called
    const char* reply;    // "" when nothing may be sent
    const char* out;      // exact standard output
    const char* err;      // exact standard error
};

void check(const Row& row) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = dispatch(fromHex(row.request));
    // An empty call or reply in the row means none may happen; otherwise there must be exactly
    // that one.
    EXPECT_EQ(outcome.calls,
              row.call[0] ? std::vector<std::string>{row.call} : std::vector<std::string>{});
    EXPECT_EQ(outcome.replies,
              row.reply[0] ? std::vector<std::string>{row.reply} : std::vector<std::string>{});
    // Output is compared exactly, so an extra line or a missing newline fails the row.
    EXPECT_EQ(outcome.out, row.out);
    EXPECT_EQ(outcome.err, row.err);
}

}  // namespace

// Messages shorter than three bytes do nothing and print nothing. An unknown code is written as
// its raw byte, not as a number: code 11 writes byte 0x0b, and 0x41 writes "A". Trailing bytes
// after an unknown code change nothing.
TEST(DispatcherTest, ShortAndUnknownMessages) {
    const Row rows[] = {
        {"empty message", "", "", "", "", ""},
        {"two bytes", "1234", "", "", "", ""},
        {"code 11", "1234 0b | 0102", "", "", "", "[WidevineDaemon] Unhandled code! \x0b\n"},
        {"code 255", "1234 ff", "", "", "", "[WidevineDaemon] Unhandled code! \xff\n"},
        {"code 'A' is a byte, not a number", "1234 41", "", "", "",
         "[WidevineDaemon] Unhandled code! A\n"},
    };
    for (const Row& row : rows) {
        check(row);
    }

    // Code 0 is written as the raw byte 0 too.
    const Outcome outcome = dispatch(fromHex("1234 00"));
    EXPECT_TRUE(outcome.calls.empty());
    EXPECT_TRUE(outcome.replies.empty());
    EXPECT_EQ(outcome.err, std::string("[WidevineDaemon] Unhandled code! \0\n", 35));
}

// Commands with no fields call their handler and ignore any bytes after the code.
TEST(DispatcherTest, CommandsWithoutFieldsIgnoreExtraBytes) {
    const Row rows[] = {
        {"InitCdm", "1234 01", "initCdm(1234)", "", "", ""},
        {"InitCdm with extra bytes", "1234 01 | ffff", "initCdm(1234)", "", "", ""},
        {"DrainVideo", "1234 07 | 00", "drainVideo(1234)", "", "", ""},
        {"ResetVideoDecoder", "abcd 09", "resetVideoDecoder(abcd)", "", "", ""},
    };
    for (const Row& row : rows) {
        check(row);
    }
}

// InitDecrypter and License print their line before reading any field, so even a cut message
// prints it. Each field is a two-byte length followed by that many bytes, and a length of 0 is a
// present, empty field. On a missing or short field, the handler is not called and nothing is
// sent. A trailing byte, such as "ee", is ignored.
TEST(DispatcherTest, InitDecrypterAndLicense) {
    const Row rows[] = {
        {"InitDecrypter", "0001 02 | 0002 aabb | 0003 010203 | ee",
         "initDecrypter(1 kid=aabb pssh=010203)", "", "Got PSSH/DefKID\n", ""},
        {"InitDecrypter, empty fields are present", "0001 02 | 0000 | 0000",
         "initDecrypter(1 kid= pssh=)", "", "Got PSSH/DefKID\n", ""},
        {"InitDecrypter, no kid length", "0001 02 | 00", "", "", "Got PSSH/DefKID\n",
         "Error while reading default kid\n"},
        {"InitDecrypter, kid shorter than its length", "0001 02 | 0005 aabb", "", "",
         "Got PSSH/DefKID\n", "Error while reading default kid\n"},
        {"InitDecrypter, no pssh", "0001 02 | 0001 aa", "", "", "Got PSSH/DefKID\n",
         "Error while reading pssh\n"},
        {"InitDecrypter, pssh cut", "0001 02 | 0001 aa | 0003 0102", "", "", "Got PSSH/DefKID\n",
         "Error while reading pssh\n"},
        {"License", "0002 03 | 0001 aa | 0002 bbcc", "license(2 kid=aa license=bbcc)", "",
         "Got widevine license!\n", ""},
        {"License, no kid", "0002 03", "", "", "Got widevine license!\n",
         "Error while reading default kid\n"},
        {"License, no license", "0002 03 | 0001 aa | 00", "", "", "Got widevine license!\n",
         "Error while reading license\n"},
    };
    for (const Row& row : rows) {
        check(row);
    }
}

// Key ids are length-prefixed and read until the message ends. A lone last byte, or a length with
// too few bytes after it, ends the list and keeps the ids already read.
TEST(DispatcherTest, CheckKeysTakesKeyIdsToTheEndAndDropsAnIncompleteTail) {
    const char* out = "Check if we can decrypt KIDs!\n";
    const Row rows[] = {
        {"no key ids", "0003 04", "checkKeys(3 keys=)", "", out, ""},
        {"two key ids", "0003 04 | 0002 aabb | 0001 cc", "checkKeys(3 keys=[aabb][cc])", "", out,
         ""},
        {"empty key id", "0003 04 | 0000 | 0001 cc", "checkKeys(3 keys=[][cc])", "", out, ""},
        {"stray last byte", "0003 04 | 0001 cc | 07", "checkKeys(3 keys=[cc])", "", out, ""},
        {"length without its bytes", "0003 04 | 0001 cc | 0004 0102", "checkKeys(3 keys=[cc])", "",
         out, ""},
    };
    for (const Row& row : rows) {
        check(row);
    }
}

// The field order is codec (one byte), width and height (two bytes each, so 0500 is 1280 and 02d0
// is 720), extra data, then the key id. The call line prints the key id first. A missing field
// drops the request with no error text and no reply.
TEST(DispatcherTest, InitVideoDecoderIsDroppedSilentlyWhenAnyFieldIsMissing) {
    const Row rows[] = {
        {"complete", "0004 05 | 02 | 0500 | 02d0 | 0002 abcd | 0001 11 | ff",
         "initVideoDecoder(4 kid=11 codec=2 w=1280 h=720 extra=abcd)", "", "", ""},
        {"empty extra data", "0004 05 | 02 | 0500 | 02d0 | 0000 | 0001 11",
         "initVideoDecoder(4 kid=11 codec=2 w=1280 h=720 extra=)", "", "", ""},
        {"no codec", "0004 05", "", "", "", ""},
        {"no width", "0004 05 | 02 | 05", "", "", "", ""},
        {"no height", "0004 05 | 02 | 0500 | 02", "", "", "", ""},
        {"no extra data", "0004 05 | 02 | 0500 | 02d0 | 0003 ab", "", "", "", ""},
        {"no kid", "0004 05 | 02 | 0500 | 02d0 | 0000", "", "", "", ""},
    };
    for (const Row& row : rows) {
        check(row);
    }
}

TEST(DispatcherTest, DecodeVideo) {
    // An 8-byte iv is padded with zeros to 16 bytes; a 20-byte iv keeps all its bytes.
    const std::string iv16 = "000102030405060708090a0b0c0d0e0f";
    const std::string padded8 =
        "0102030405060708"
        "0000000000000000";
    const std::string iv20 = iv16 + "10111213";
    const std::string calls[] = {
        "decodeVideo(6 size=1000 pts=90000 iv=" + iv16 + " count=2 clear=[20,5] crypto=[980,0])",
        "decodeVideo(6 size=16 pts=-1 iv=" + padded8 + " count=0 clear=[] crypto=[])",
        "decodeVideo(6 size=16 pts=1 iv=" + kZeroIv + " count=0 clear=[] crypto=[])",
        "decodeVideo(6 size=16 pts=1 iv=" + iv20 + " count=0 clear=[] crypto=[])",
        "decodeVideo(6 size=16 pts=1 iv=" + kZeroIv + " count=2 clear=[20] crypto=[980])",
    };
    // The fields are a four-byte size, an eight-byte pts, a length-prefixed iv, a two-byte
    // subsample count and four-byte clear/crypto pairs. In the first row 0x3e8 is 1000, 0x15f90 is
    // 90000, and the pairs are 0x14/0x3d4 (20/980) and 5/0. A cut in the subsample table prints an
    // error but still calls the handler with the entries read. A cut before the table prints an
    // error and calls nothing.
    const Row rows[] = {
        {"two subsamples",
         "0006 06 | 000003e8 | 0000000000015f90 | 0010 000102030405060708090a0b0c0d0e0f | 0002 | "
         "00000014 000003d4 | 00000005 00000000",
         calls[0].c_str(), "", "", ""},
        {"8-byte iv is padded, pts is signed",
         "0006 06 | 00000010 | ffffffffffffffff | 0008 0102030405060708 | 0000", calls[1].c_str(),
         "", "", ""},
        {"empty iv becomes 16 zero bytes", "0006 06 | 00000010 | 0000000000000001 | 0000 | 0000",
         calls[2].c_str(), "", "", ""},
        {"20-byte iv is kept",
         "0006 06 | 00000010 | 0000000000000001 | 0014 000102030405060708090a0b0c0d0e0f10111213 | "
         "0000",
         calls[3].c_str(), "", "", ""},
        {"count 2 with one entry",
         "0006 06 | 00000010 | 0000000000000001 | 0000 | 0002 | 00000014 000003d4 | 000000",
         calls[4].c_str(), "", "", "Error while reading clearBytes\n"},
        {"no frame size", "0006 06 | 000000", "", "", "", "Error while reading frame size\n"},
        {"no pts", "0006 06 | 00000010 | 00000000", "", "", "", "Error while reading pts\n"},
        {"iv cut", "0006 06 | 00000010 | 0000000000000001 | 0010 0001", "", "", "",
         "Error while reading iv\n"},
        {"no subsample count", "0006 06 | 00000010 | 0000000000000001 | 0000 | 00", "", "", "",
         "Error while reading subsampleCount\n"},
    };
    for (const Row& row : rows) {
        check(row);
    }

    // A pair whose cryptoBytes is missing is not kept.
    const Outcome outcome =
        dispatch(fromHex("0006 06 | 00000010 | 0000000000000001 | 0000 | 0001 | 00000014 | 0000"));
    EXPECT_EQ(outcome.err, "Error while reading cryptoBytes\n");
    ASSERT_EQ(outcome.calls.size(), 1u);
    EXPECT_NE(outcome.calls[0].find("count=1 clear=[] crypto=[])"), std::string::npos);
}

TEST(DispatcherTest, DecryptSampleAnswersAMissingFieldWithTheFailureReply) {
    const std::string call =
        "decryptSample(8 kid=aabb size=100 pts=-2 iv=" + std::string("0102030405060708") +
        "0000000000000000" + " count=2 clear=[16] crypto=[84])";
    // The iv is empty, so it becomes 16 zero bytes; 0x64 is 100, 0x10 is 16 and 0x54 is 84. The
    // trailing 0x99 is ignored.
    const std::string fullCall = "decryptSample(8 kid=aabb size=100 pts=5 iv=" + kZeroIv +
                                 " count=1 clear=[16] crypto=[84])";
    // The key id comes first, then the sample's fields. Any header field missing, key id through
    // subsample count, calls nothing. Instead it sends "000800", the request id then a zero byte,
    // and prints an "eWidevineDaemon:" line naming the field. A short subsample table is silent
    // and still reaches the handler.
    const Row rows[] = {
        {"complete",
         "0008 08 | 0002 aabb | 00000064 | 0000000000000005 | 0000 | 0001 | 00000010 00000054 | 99",
         fullCall.c_str(), "", "", ""},
        {"short subsample table is silent",
         "0008 08 | 0002 aabb | 00000064 | fffffffffffffffe | 0008 0102030405060708 | 0002 | "
         "00000010 00000054 | 0000",
         call.c_str(), "", "", ""},
        {"no kid", "0008 08 | 00", "", "000800", "", "eWidevineDaemon: missing default kid\n"},
        {"no size", "0008 08 | 0002 aabb | 0000", "", "000800", "",
         "eWidevineDaemon: missing packet size\n"},
        {"no pts", "0008 08 | 0002 aabb | 00000064 | 00", "", "000800", "",
         "eWidevineDaemon: missing pts\n"},
        {"ends inside the iv", "0008 08 | 0002 aabb | 00000064 | 0000000000000005 | 0010 0102", "",
         "000800", "", "eWidevineDaemon: missing iv\n"},
        {"no subsample count", "0008 08 | 0002 aabb | 00000064 | 0000000000000005 | 0000 | 00", "",
         "000800", "", "eWidevineDaemon: missing subsample count\n"},
    };
    for (const Row& row : rows) {
        check(row);
    }
}

TEST(DispatcherTest, DecryptRawData) {
    const std::string twoPackets =
        "decryptRawData(a kid=aabb packets=2 {size=100 pts=1 iv=" + kZeroIv +
        " count=0 clear=[] crypto=[]} {size=200 pts=2 iv=" + kZeroIv +
        " count=1 clear=[16] crypto=[184]})";
    const std::string shortTable =
        "decryptRawData(a kid=aabb packets=1 {size=100 pts=1 iv=" + kZeroIv +
        " count=2 clear=[16] crypto=[84]})";
    // After the key id comes a one-byte packet count, then each packet's size, pts, iv, count and
    // pairs; 0xc8 is 200 and 0xb8 is 184. A missing header field in any packet fails the whole
    // request, even after complete packets: no call, the failure reply and an error line. A short
    // table in the last packet keeps the entries read, with no error.
    const Row rows[] = {
        {"no packets", "000a 0a | 0002 aabb | 00", "decryptRawData(a kid=aabb packets=0)", "", "",
         ""},
        {"two packets",
         "000a 0a | 0002 aabb | 02 | 00000064 0000000000000001 0000 0000 | 000000c8 "
         "0000000000000002 0000 0001 00000010 000000b8",
         twoPackets.c_str(), "", "", ""},
        {"last packet keeps the entries read",
         "000a 0a | 0002 aabb | 01 | 00000064 0000000000000001 0000 0002 00000010 00000054 | 0000",
         shortTable.c_str(), "", "", ""},
        {"no kid", "000a 0a", "", "000a00", "", "eWidevineDaemon: missing default kid\n"},
        {"no packet count", "000a 0a | 0002 aabb", "", "000a00", "",
         "eWidevineDaemon: missing packet count\n"},
        {"second packet has no size",
         "000a 0a | 0002 aabb | 02 | 00000064 0000000000000001 0000 0000 | 0000", "", "000a00", "",
         "eWidevineDaemon: missing packet size\n"},
        {"no pts", "000a 0a | 0002 aabb | 01 | 00000064 | 00000000", "", "000a00", "",
         "eWidevineDaemon: missing pts\n"},
        {"no iv", "000a 0a | 0002 aabb | 01 | 00000064 0000000000000001 | 0001", "", "000a00", "",
         "eWidevineDaemon: missing iv\n"},
        {"no subsample count", "000a 0a | 0002 aabb | 01 | 00000064 0000000000000001 0000 | 00", "",
         "000a00", "", "eWidevineDaemon: missing subsample count\n"},
    };
    for (const Row& row : rows) {
        check(row);
    }
}
