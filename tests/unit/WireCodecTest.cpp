// The codec on its own: what each request and reply encodes to, what bytes
// decode to, and where a decode stops. Every message here has id 1234.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol/CheckKeys.h"
#include "protocol/DecodeVideo.h"
#include "protocol/DecryptRawData.h"
#include "protocol/DecryptSample.h"
#include "protocol/DrainVideo.h"
#include "protocol/Hello.h"
#include "protocol/InitCdm.h"
#include "protocol/InitDecrypter.h"
#include "protocol/InitVideoDecoder.h"
#include "protocol/KeyStatus.h"
#include "protocol/License.h"
#include "protocol/NextMessage.h"
#include "protocol/ResetVideoDecoder.h"
#include "tests/support/Hex.h"
#include "tests/support/RequestText.h"

using testing_support::fromHex;
using testing_support::toHex;

namespace {

using testing_support::describe;

// The id written into every message in this file; each row's bytes start with it as the two bytes
// 12 34.
constexpr uint16_t kId = 0x1234;
// A 16-byte iv, written as 32 hex digits so that it can be spliced straight into a row's bytes.
const std::string kIv16 = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
// What a decoded iv reads as when the message carried none: 16 zero bytes, since decode pads a
// short or empty iv with zeros up to 16.
const std::string kZeroIv = "00000000000000000000000000000000";

using AnyRequest = std::variant<wire::InitCdmRequest,
                                wire::InitDecrypterRequest,
                                wire::LicenseRequest,
                                wire::CheckKeysRequest,
                                wire::InitVideoDecoderRequest,
                                wire::DecodeVideoRequest,
                                wire::DrainVideoRequest,
                                wire::DecryptSampleRequest,
                                wire::ResetVideoDecoderRequest,
                                wire::DecryptRawDataRequest,
                                wire::HelloRequest,
                                wire::NextMessageRequest,
                                wire::KeyStatusRequest>;
using AnyReply = std::variant<wire::FrameReply,
                              wire::DecryptSampleReply,
                              wire::DecryptRawDataReply,
                              wire::CheckKeysReply,
                              wire::InitDecrypterReply,
                              wire::HelloReply,
                              wire::StatusReply,
                              wire::NextMessageReply,
                              wire::KeyStatusReply>;

// --- building values ---------------------------------------------------------

wire::SampleFields sample(uint32_t size,
                          uint64_t pts,
                          const std::string& iv,
                          std::vector<wire::SubsampleEntry> entries = {}) {
    // Takes subsampleCount from the entry list so that a row cannot give a count that disagrees
    // with its table. A caller that later swaps the list, as longTable does below, leaves the
    // count as it was.
    wire::SampleFields fields;
    fields.size = size;
    fields.pts = pts;
    fields.iv = fromHex(iv);
    // The cast keeps only the low 16 bits, so a list of 65,536 entries given here would count as
    // 0.
    fields.subsampleCount = static_cast<uint16_t>(entries.size());
    fields.subsamples = std::move(entries);
    return fields;
}

// Builds a DecryptRawData request with an empty encryption list, so that a row only states the
// default kid and its packets.
wire::DecryptRawDataRequest rawData(const std::string& kid, std::vector<wire::PacketInfo> packets) {
    wire::DecryptRawDataRequest request;
    request.defaultKid = fromHex(kid);
    request.packets = std::move(packets);
    return request;
}

// --- describing values, so that a row can say what it expects ----------------

std::string describe(const wire::InitVideoDecoderRequest& r) {
    // int() makes the codec print as a number whatever its integer type, so that a row reads
    // codec=2 rather than a raw byte.
    std::ostringstream text;
    text << "codec=" << int(r.codec) << " w=" << r.width << " h=" << r.height
         << " extra=" << toHex(r.extraData) << " kid=" << toHex(r.defaultKid);
    return text.str();
}
std::string describe(const wire::SampleFields& s) {
    std::ostringstream text;
    // pts is printed signed, so uint64_t(-1) shows as -1 and a row can state it plainly.
    text << "size=" << s.size << " pts=" << static_cast<int64_t>(s.pts) << " iv=" << toHex(s.iv)
         << " count=" << s.subsampleCount << " [";
    // Entries print as clear+crypto, for example 20+980. The count is printed on its own, apart
    // from the table, so a cut table shows count=2 beside a single entry.
    for (size_t i = 0; i < s.subsamples.size(); ++i) {
        text << (i ? " " : "") << s.subsamples[i].clearBytes << "+" << s.subsamples[i].cryptoBytes;
    }
    text << "]";
    // Says which half of an entry the bytes ran out in. A sample read in full adds nothing.
    if (s.cut == wire::SampleFields::Cut::kInClearBytes) {
        text << " cut in clearBytes";
    } else if (s.cut == wire::SampleFields::Cut::kInCryptoBytes) {
        text << " cut in cryptoBytes";
    }
    return text.str();
}
// Nothing for an empty list, so that the rows without one read as before.
std::string describe(const wire::SampleEncryptions& list) {
    // Each entry prints as <scheme crypt:skip kid>. A clear entry with no key id therefore reads
    // "<0 0:0 >", with the space left before the closing bracket.
    std::string text;
    for (const wire::SampleEncryption& e : list.samples) {
        text += " <" + std::to_string(static_cast<int>(e.scheme)) + " " +
                std::to_string(e.cryptBlocks) + ":" + std::to_string(e.skipBlocks) + " " +
                toHex(e.keyId) + ">";
    }
    // broken marks a list that decode gave up on, for a cut key id or an unknown scheme. The
    // fields read before it still decode.
    return text + (list.broken ? " broken" : "");
}
std::string describe(const wire::DecodeVideoRequest& r) {
    // No separator is added because describe(list) begins each entry with its own space and is
    // empty when there is no list.
    return describe(r.frame) + describe(r.encryptions);
}
std::string describe(const wire::DecryptSampleRequest& r) {
    return "kid=" + toHex(r.defaultKid) + " " + describe(r.sample) + describe(r.encryptions);
}
std::string describe(const wire::DecryptRawDataRequest& r) {
    // Each packet appears in braces after the kid, in wire order, and the encryption list comes
    // last.
    std::string text = "kid=" + toHex(r.defaultKid);
    for (const wire::PacketInfo& packet : r.packets) {
        text += " {" + describe(packet) + "}";
    }
    return text + describe(r.encryptions);
}

std::string describe(const std::optional<wire::SampleResult>& result) {
    // An empty result stands for a failed sample.
    if (!result) {
        return "failed";
    }
    return "ok size=" + std::to_string(result->size) + " pts=" + std::to_string(result->pts);
}
std::string describe(const std::optional<wire::CdmStatus>& why) {
    // Empty when there is no status, so that rows without a reason read the same as before.
    return why ? " why=" + std::to_string(static_cast<int>(*why)) : "";
}
std::string describe(const wire::FrameReply& r) {
    // Only a reply without a frame shows its why. A frame's description leaves the status out,
    // because encode writes no why after a frame.
    if (!r.frame) {
        return "no frame" + describe(r.why);
    }
    std::ostringstream text;
    // The timestamp is printed signed for the same reason as pts above.
    text << "size=" << r.frame->size << " ts=" << static_cast<int64_t>(r.frame->timestamp)
         << " stride=" << r.frame->stride << " w=" << r.frame->width << " h=" << r.frame->height;
    return text.str();
}
std::string describe(const wire::DecryptSampleReply& r) {
    // "failed why=4" for a failure with a reason, "ok size=… pts=…" for a result.
    return describe(r.result) + describe(r.why);
}
std::string describe(const wire::StatusReply& r) {
    return r.ok ? "ok" : "failed";
}
std::string describe(const wire::DecryptRawDataReply& r) {
    // The count is shown apart from the results because the list can be shorter than the count: it
    // ends at the first failure.
    std::string text = "count=" + std::to_string(r.packetCount);
    for (const std::optional<wire::SampleResult>& result : r.results) {
        text += " [" + describe(result) + "]";
    }
    return text + describe(r.why);
}
std::string describe(const wire::CheckKeysReply& r) {
    // An empty reply reads just "keys=".
    std::string text = "keys=";
    for (const wire::KeyUsability& key : r.keys) {
        text += "[" + toHex(key.keyId) + (key.usable ? " usable]" : " unusable]");
    }
    return text;
}
std::string describe(const wire::InitDecrypterReply& r) {
    return "kid=" + toHex(r.defaultKid) + " challenge=" + toHex(r.challenge);
}
std::string describe(const wire::KeyStatusRequest& r) {
    return "kid=" + toHex(r.defaultKid);
}
std::string describe(const wire::NextMessageReply& r) {
    // "none" means nothing was queued; otherwise the queued message's kid, type and body.
    if (!r.message) {
        return "none";
    }
    return "kid=" + toHex(r.message->defaultKid) + " type=" + std::to_string(r.message->type) +
           " body=" + toHex(r.message->body);
}
std::string describe(const wire::KeyStatusReply& r) {
    // A reply without a report is how "no decrypter" comes across.
    if (!r.report) {
        return "no decrypter";
    }
    // Each key shows its id, its status and its system code in that order.
    std::string text = "expiry=" + std::to_string(r.report->expiryMs);
    for (const wire::KeyReport& key : r.report->keys) {
        text += " [" + toHex(key.keyId) + " " + std::to_string(key.status) + " " +
                std::to_string(key.systemCode) + "]";
    }
    return text;
}
std::string describe(const wire::HelloRequest& r) {
    return "revision=" + std::to_string(r.revision);
}
std::string describe(const wire::HelloReply& r) {
    return "revision=" + std::to_string(r.revision) +
           " interface=" + std::to_string(r.interfaceVersion) + " cdm=" + toHex(r.cdmVersion);
}

// Each Field enum's names in declaration order; the requests without fields
// never name one.
template <typename Field>
std::string fieldName(Field) {
    // Fallback for any Field enum without its own list below; it yields "?" so that a mismatch
    // shows up in the expected text.
    return "?";
}
std::string fieldName(wire::SampleFields::Field f) {
    // The names are indexed by the enum's value, so each list must follow the enum's declaration
    // order. at() throws if a value lies past the end. DecodeVideo reports its missing fields with
    // this enum.
    return std::vector<std::string>{"size", "pts", "iv", "subsampleCount"}.at(size_t(f));
}
std::string fieldName(wire::InitDecrypterRequest::Field f) {
    // The pssh is the second length-prefixed field, after the kid.
    return std::vector<std::string>{"defaultKid", "pssh"}.at(size_t(f));
}
std::string fieldName(wire::KeyStatusRequest::Field f) {
    return std::vector<std::string>{"defaultKid"}.at(size_t(f));
}
std::string fieldName(wire::HelloRequest::Field f) {
    return std::vector<std::string>{"revision"}.at(size_t(f));
}
std::string fieldName(wire::LicenseRequest::Field f) {
    return std::vector<std::string>{"defaultKid", "license"}.at(size_t(f));
}
std::string fieldName(wire::InitVideoDecoderRequest::Field f) {
    // The order follows the wire: one codec byte, width, height, then the length-prefixed extra
    // data and kid.
    return std::vector<std::string>{"codec", "width", "height", "extraData", "defaultKid"}.at(
        size_t(f));
}
std::string fieldName(wire::DecryptSampleRequest::Field f) {
    // DecryptSample puts its kid ahead of the sample fields, so its enum has one more name at the
    // front.
    return std::vector<std::string>{"defaultKid", "size", "pts", "iv", "subsampleCount"}.at(
        size_t(f));
}
std::string fieldName(wire::DecryptRawDataRequest::Field f) {
    // The per-packet names come after packetCount. A cut in any packet reports the field alone,
    // not which packet it was in.
    return std::vector<std::string>{"defaultKid", "packetCount", "size",
                                    "pts",        "iv",          "subsampleCount"}
        .at(size_t(f));
}

// What the size functions say the message will be, where there is one.
template <typename Request>
std::optional<uint64_t> predictedSize(const Request&) {
    // For the requests with no size functions, so the size check is skipped for them.
    return std::nullopt;
}
std::optional<uint64_t> predictedSize(const wire::DecodeVideoRequest& r) {
    // For the two-subsample row the message comes to 51 bytes: 3 of header, 4 size, 8 pts, 2 of iv
    // length, 16 of iv, 2 of count, and 8 for each entry. The encoded list adds nothing when it is
    // empty.
    return wire::kRequestHeaderSize +
           wire::SampleFields::encodedSize(r.frame.iv.size(), r.frame.subsamples.size()) +
           r.encryptions.encodedSize();
}
std::optional<uint64_t> predictedSize(const wire::DecryptRawDataRequest& r) {
    // Sums each packet's own size, from its iv length and entry count, and then lets messageSize
    // add the header, the kid and the count byte.
    uint64_t packets = 0;
    for (const wire::PacketInfo& packet : r.packets) {
        packets += wire::PacketInfo::encodedSize(packet.iv.size(), packet.subsamples.size());
    }
    return wire::DecryptRawDataRequest::messageSize(r.defaultKid.size(), packets) +
           r.encryptions.encodedSize();
}

// --- rows and their checks ------------------------------------------------------

template <typename Value>
struct Row {
    const char* name;
    Value value;      // what is encoded; for rows only decoded, its type alone counts
    std::string hex;  // the whole message, annotated
    // What the bytes decode to: describe() of the value, "missing <field>" for
    // a request, "rejected" for a reply; empty: the value itself.
    std::string decoded;
};
using RequestRow = Row<AnyRequest>;
using ReplyRow = Row<AnyReply>;

// Both sides go through bytes and back to hex, so the spaces and bars in a row's text drop out and
// only the bytes are compared. ASSERT_TRUE returns only from the lambda.
void checkEncode(const RequestRow& row) {
    std::visit(
        [&](const auto& request) {
            const std::optional<Bytes> message = wire::encodeRequest(kId, request);
            ASSERT_TRUE(message);
            EXPECT_EQ(toHex(*message), toHex(fromHex(row.hex)));
            // Checked only for the request types that have size functions, so a size function that
            // drifts from encode fails here.
            if (const std::optional<uint64_t> size = predictedSize(request)) {
                EXPECT_EQ(*size, message->size());
            }
        },
        row.value);
}

// Reads the header with the same reader that the body decoder then goes on with, so the body
// starts just past the command byte.
void checkDecode(const RequestRow& row) {
    std::visit(
        [&](const auto& expected) {
            using Request = std::decay_t<decltype(expected)>;
            const Bytes message = fromHex(row.hex);
            wire::ByteReader reader(message.data(), message.size());
            const std::optional<wire::RequestHeader> header = wire::RequestHeader::decode(reader);
            ASSERT_TRUE(header);
            EXPECT_EQ(header->id, kId);
            // Catches a row whose bytes carry another command than its value's type.
            EXPECT_EQ(header->code, static_cast<uint8_t>(Request::kCommand));
            Request decoded;
            // decode gives the first field it could not read, or nothing when the body decoded,
            // even one with a cut table or a broken list.
            const auto missing = decoded.decode(reader);
            const std::string outcome =
                missing ? "missing " + fieldName(*missing) : describe(decoded);
            // An empty decoded means the bytes must come back as the row's own value.
            EXPECT_EQ(outcome, row.decoded.empty() ? describe(expected) : row.decoded);
            // Only round-trip rows must use up every byte. The others may stop early, before a
            // stray byte or after a broken list.
            if (row.decoded.empty()) {
                EXPECT_EQ(reader.remaining(), 0u);
            }
        },
        row.value);
}

// Replies have no size functions, so only the bytes are compared.
void checkEncode(const ReplyRow& row) {
    std::visit(
        [&](const auto& reply) {
            const std::optional<Bytes> message = wire::encodeReply(kId, reply);
            ASSERT_TRUE(message);
            EXPECT_EQ(toHex(*message), toHex(fromHex(row.hex)));
        },
        row.value);
}

// Reply bytes carry only the id and no command code, so the row's type alone picks the decoder.
void checkDecode(const ReplyRow& row) {
    std::visit(
        [&](const auto& expected) {
            const Bytes message = fromHex(row.hex);
            wire::ByteReader reader(message.data(), message.size());
            std::decay_t<decltype(expected)> decoded;
            // The && skips the body when the id is short or differs, so a cut id and a cut body
            // both come out as "rejected".
            const bool ok = wire::decodeReplyId(reader) == kId && decoded.decode(reader);
            EXPECT_EQ(ok ? describe(decoded) : "rejected",
                      row.decoded.empty() ? describe(expected) : row.decoded);
            // As for requests, only rows that must round-trip are required to end exactly at the
            // last byte.
            if (row.decoded.empty()) {
                EXPECT_EQ(reader.remaining(), 0u);
            }
        },
        row.value);
}

}  // namespace

TEST(WireCodecTest, RequestsEncodeToExactBytesAndDecodeBack) {
    // Rows with decoded text do not round-trip. An 8-byte or empty iv is sent as given but decodes
    // padded to 16 bytes. A list of only default entries is not written at all. A clear entry
    // after a default one makes the list written, with both entries. Hello with no revision sends
    // 2.
    const RequestRow rows[] = {
        {"InitCdm", wire::InitCdmRequest{}, "1234 01", ""},
        {"Hello", wire::HelloRequest{}, "1234 0b | 0002", ""},
        {"Hello, revision 1", wire::HelloRequest{1}, "1234 0b | 0001", ""},
        {"NextMessage", wire::NextMessageRequest{}, "1234 0c", ""},
        {"KeyStatus", wire::KeyStatusRequest{fromHex("aabb")}, "1234 0d | 0002 aabb", ""},
        {"DrainVideo", wire::DrainVideoRequest{}, "1234 07", ""},
        {"ResetVideoDecoder", wire::ResetVideoDecoderRequest{}, "1234 09", ""},
        {"InitDecrypter", wire::InitDecrypterRequest{fromHex("aabb"), fromHex("010203")},
         "1234 02 | 0002 aabb | 0003 010203", ""},
        {"InitDecrypter, empty fields", wire::InitDecrypterRequest{}, "1234 02 | 0000 | 0000", ""},
        {"License", wire::LicenseRequest{fromHex("aa"), fromHex("bbcc")},
         "1234 03 | 0001 aa | 0002 bbcc", ""},
        {"CheckKeys, none", wire::CheckKeysRequest{}, "1234 04", ""},
        {"CheckKeys, the last one empty", wire::CheckKeysRequest{{fromHex("aabb"), {}}},
         "1234 04 | 0002 aabb | 0000", ""},
        {"InitVideoDecoder",
         wire::InitVideoDecoderRequest{2, 1920, 1080, fromHex("abcd"), fromHex("11")},
         "1234 05 | 02 | 0780 | 0438 | 0002 abcd | 0001 11", ""},
        {"DecodeVideo, two subsamples",
         wire::DecodeVideoRequest{sample(1000, 90000, kIv16, {{20, 980}, {5, 0}}), {}},
         "1234 06 | 000003e8 | 0000000000015f90 | 0010 " + kIv16 +
             " | 0002 | 00000014 000003d4 | 00000005 00000000",
         ""},
        {"DecodeVideo, negative pts, 20-byte iv kept",
         wire::DecodeVideoRequest{sample(16, uint64_t(-1), kIv16 + "b0b1b2b3"), {}},
         "1234 06 | 00000010 | ffffffffffffffff | 0014 " + kIv16 + "b0b1b2b3 | 0000", ""},
        {"DecodeVideo, 8-byte iv sent as it is, padded on decode",
         wire::DecodeVideoRequest{sample(16, 1, "0102030405060708"), {}},
         "1234 06 | 00000010 | 0000000000000001 | 0008 0102030405060708 | 0000",
         "size=16 pts=1 iv=01020304050607080000000000000000 count=0 []"},
        {"DecodeVideo, no iv: 16 zero bytes on decode",
         wire::DecodeVideoRequest{sample(16, 1, ""), {}},
         "1234 06 | 00000010 | 0000000000000001 | 0000 | 0000",
         "size=16 pts=1 iv=" + kZeroIv + " count=0 []"},
        {"DecryptSample",
         wire::DecryptSampleRequest{fromHex("aabb"), sample(100, 5, kIv16, {{16, 84}}), {}},
         "1234 08 | 0002 aabb | 00000064 | 0000000000000005 | 0010 " + kIv16 +
             " | 0001 | 00000010 00000054",
         ""},
        {"DecryptRawData, no packets", rawData("aabb", {}), "1234 0a | 0002 aabb | 00", ""},
        {"DecryptRawData, two packets",
         rawData("aabb", {sample(100, 1, kIv16), sample(200, 2, kIv16, {{16, 184}})}),
         "1234 0a | 0002 aabb | 02 | 00000064 0000000000000001 0010 " + kIv16 +
             " 0000 | 000000c8 0000000000000002 0010 " + kIv16 + " 0001 00000010 000000b8",
         ""},
        {"DecodeVideo, a 'cbcs' frame under its own key id",
         wire::DecodeVideoRequest{
             sample(32, 1, kIv16, {{16, 16}}),
             {{{wire::SampleEncryption::Scheme::kCbcs, 1, 9, fromHex("c0c1")}}, false}},
         "1234 06 | 00000020 | 0000000000000001 | 0010 " + kIv16 +
             " | 0001 | 00000010 00000010 | 01 | 02 01 09 0002 c0c1",
         ""},
        {"DecryptRawData, a clear packet after a default one: both listed",
         wire::DecryptRawDataRequest{
             fromHex("aa"),
             {sample(16, 1, kIv16), sample(16, 2, "")},
             {{{}, {wire::SampleEncryption::Scheme::kClear, 0, 0, {}}}, false}},
         "1234 0a | 0001 aa | 02 | 00000010 0000000000000001 0010 " + kIv16 +
             " 0000 | 00000010 0000000000000002 0000 0000 | 02 | 01 00 00 0000 | 00 00 00 0000",
         "kid=aa {size=16 pts=1 iv=" + kIv16 + " count=0 []} {size=16 pts=2 iv=" + kZeroIv +
             " count=0 []} <1 0:0 > <0 0:0 >"},
        {"DecryptSample, only default entries: no list written",
         wire::DecryptSampleRequest{fromHex("aa"), sample(16, 1, kIv16), {{{}}, false}},
         "1234 08 | 0001 aa | 00000010 | 0000000000000001 | 0010 " + kIv16 + " | 0000",
         "kid=aa size=16 pts=1 iv=" + kIv16 + " count=0 []"},
        {"DecryptRawData, 8-byte iv sent as it is, padded on decode",
         rawData("", {sample(400, 1920, "0102030405060708", {{0, 400}})}),
         "1234 0a | 0000 | 01 | 00000190 0000000000000780 0008 0102030405060708 0001 00000000 "
         "00000190",
         "kid= {size=400 pts=1920 iv=01020304050607080000000000000000 count=1 [0+400]}"},
    };
    // SCOPED_TRACE tags each failure with the row's name, and each row is encoded and then
    // decoded.
    for (const RequestRow& row : rows) {
        SCOPED_TRACE(row.name);
        checkEncode(row);
        checkDecode(row);
    }
}

// A decode that runs out of bytes names the first field it could not read. A cut or unknown entry
// in an encryption list only marks the list broken and leaves the fields before it intact.
TEST(WireCodecTest, ARequestCutShortNamesItsFirstMissingField) {
    // A whole first packet: size 100, pts 1, no iv and no subsamples, so a second packet's cut can
    // be tested after it.
    const std::string packet1 = "00000064 0000000000000001 0000 0000";
    // The last row's first packet claims one entry but holds only 4 bytes. The cut table is kept,
    // so decode goes on to the second packet and finds its size missing.
    const RequestRow rows[] = {
        {"InitDecrypter, no kid length", wire::InitDecrypterRequest{}, "1234 02 | 00",
         "missing defaultKid"},
        {"InitDecrypter, kid shorter than its length", wire::InitDecrypterRequest{},
         "1234 02 | 0003 aabb", "missing defaultKid"},
        {"InitDecrypter, no pssh", wire::InitDecrypterRequest{}, "1234 02 | 0001 aa",
         "missing pssh"},
        {"InitDecrypter, pssh cut", wire::InitDecrypterRequest{}, "1234 02 | 0001 aa | 0003 0102",
         "missing pssh"},
        {"License, no kid", wire::LicenseRequest{}, "1234 03", "missing defaultKid"},
        {"Hello, revision cut", wire::HelloRequest{}, "1234 0b | 00", "missing revision"},
        {"KeyStatus, kid cut", wire::KeyStatusRequest{}, "1234 0d | 0002 aa", "missing defaultKid"},
        {"License, license cut", wire::LicenseRequest{}, "1234 03 | 0001 aa | 0002 bb",
         "missing license"},
        {"InitVideoDecoder, no codec", wire::InitVideoDecoderRequest{}, "1234 05", "missing codec"},
        {"InitVideoDecoder, width cut", wire::InitVideoDecoderRequest{}, "1234 05 | 02 | 07",
         "missing width"},
        {"InitVideoDecoder, height cut", wire::InitVideoDecoderRequest{},
         "1234 05 | 02 | 0780 | 04", "missing height"},
        {"InitVideoDecoder, extra data cut", wire::InitVideoDecoderRequest{},
         "1234 05 | 02 | 0780 | 0438 | 0002 ab", "missing extraData"},
        {"InitVideoDecoder, no kid", wire::InitVideoDecoderRequest{},
         "1234 05 | 02 | 0780 | 0438 | 0000", "missing defaultKid"},
        {"DecodeVideo, size cut", wire::DecodeVideoRequest{}, "1234 06 | 000000", "missing size"},
        {"DecodeVideo, pts cut", wire::DecodeVideoRequest{}, "1234 06 | 00000010 | 00000000000000",
         "missing pts"},
        {"DecodeVideo, iv cut", wire::DecodeVideoRequest{},
         "1234 06 | 00000010 | 0000000000000001 | 0010 0001", "missing iv"},
        {"DecodeVideo, count cut", wire::DecodeVideoRequest{},
         "1234 06 | 00000010 | 0000000000000001 | 0000 | 00", "missing subsampleCount"},
        {"DecryptSample, kid cut", wire::DecryptSampleRequest{}, "1234 08 | 0002 aa",
         "missing defaultKid"},
        {"DecryptSample, size cut", wire::DecryptSampleRequest{}, "1234 08 | 0002 aabb | 0000",
         "missing size"},
        {"DecryptSample, no pts", wire::DecryptSampleRequest{}, "1234 08 | 0002 aabb | 00000064",
         "missing pts"},
        {"DecryptSample, iv length cut", wire::DecryptSampleRequest{},
         "1234 08 | 0002 aabb | 00000064 | 0000000000000005 | 00", "missing iv"},
        {"DecryptSample, no count", wire::DecryptSampleRequest{},
         "1234 08 | 0002 aabb | 00000064 | 0000000000000005 | 0000", "missing subsampleCount"},
        {"DecodeVideo, a list cut in its key id is broken, not missing", wire::DecodeVideoRequest{},
         "1234 06 | 00000010 | 0000000000000001 | 0000 | 0000 | 01 | 02 01 09 0002 c0",
         "size=16 pts=1 iv=" + kZeroIv + " count=0 [] broken"},
        {"DecodeVideo, a scheme past 'cbcs' is broken, not missing", wire::DecodeVideoRequest{},
         "1234 06 | 00000010 | 0000000000000001 | 0000 | 0000 | 01 | 03 00 00 0000",
         "size=16 pts=1 iv=" + kZeroIv + " count=0 [] broken"},
        {"DecryptRawData, no kid", wire::DecryptRawDataRequest{}, "1234 0a", "missing defaultKid"},
        {"DecryptRawData, no packet count", wire::DecryptRawDataRequest{}, "1234 0a | 0002 aabb",
         "missing packetCount"},
        {"DecryptRawData, 1st packet: pts cut", wire::DecryptRawDataRequest{},
         "1234 0a | 0002 aabb | 01 | 00000064 0000", "missing pts"},
        {"DecryptRawData, 1st packet: no count", wire::DecryptRawDataRequest{},
         "1234 0a | 0002 aabb | 01 | 00000064 0000000000000001 0000", "missing subsampleCount"},
        {"DecryptRawData, 2nd packet: size cut", wire::DecryptRawDataRequest{},
         "1234 0a | 0002 aabb | 02 | " + packet1 + " | 00", "missing size"},
        {"DecryptRawData, 2nd packet: iv cut", wire::DecryptRawDataRequest{},
         "1234 0a | 0002 aabb | 02 | " + packet1 + " | 000000c8 0000000000000002 0008 0102",
         "missing iv"},
        {"DecryptRawData, 1st packet's table cut: no 2nd packet", wire::DecryptRawDataRequest{},
         "1234 0a | 0002 aabb | 02 | 00000064 0000000000000001 0000 0001 00000010", "missing size"},
    };
    // Decode only, because these rows carry just a type and nothing to encode.
    for (const RequestRow& row : rows) {
        SCOPED_TRACE(row.name);
        checkDecode(row);
    }
}

// A cut table keeps the entries read in full along with the count as sent. A half-read entry is
// dropped, and the cut records which half ran out.
TEST(WireCodecTest, ACutSubsampleTableOrKeyIdListKeepsWhatWasRead) {
    // Size 16, pts 1, no iv; each row appends its own count and entries.
    const std::string frame = "1234 06 | 00000010 | 0000000000000001 | 0000 | ";
    const std::string head = "size=16 pts=1 iv=" + kZeroIv;
    // count 65535 with one entry shows that the count is kept as sent, not trimmed to the entries
    // actually read. The CheckKeys rows show that a stray byte, or a last id shorter than its
    // length, is skipped without any error.
    const RequestRow rows[] = {
        {"count 2, one entry", wire::DecodeVideoRequest{}, frame + "0002 | 00000014 000003d4",
         head + " count=2 [20+980] cut in clearBytes"},
        {"count 2, 2nd clearBytes cut", wire::DecodeVideoRequest{},
         frame + "0002 | 00000014 000003d4 | 000000", head + " count=2 [20+980] cut in clearBytes"},
        {"count 2, 2nd cryptoBytes cut", wire::DecodeVideoRequest{},
         frame + "0002 | 00000014 000003d4 | 00000005 0000",
         head + " count=2 [20+980] cut in cryptoBytes"},
        {"count 1, cryptoBytes missing: the half entry is dropped", wire::DecodeVideoRequest{},
         frame + "0001 | 00000014", head + " count=1 [] cut in cryptoBytes"},
        {"count 65535, one entry", wire::DecodeVideoRequest{}, frame + "ffff | 00000014 000003d4",
         head + " count=65535 [20+980] cut in clearBytes"},
        {"DecryptSample", wire::DecryptSampleRequest{},
         "1234 08 | 0002 aabb | 00000064 | 0000000000000005 | 0000 | 0002 | 00000010 00000054",
         "kid=aabb size=100 pts=5 iv=" + kZeroIv + " count=2 [16+84] cut in clearBytes"},
        {"DecryptRawData, 2nd packet's table", wire::DecryptRawDataRequest{},
         "1234 0a | 0002 aabb | 02 | 00000064 0000000000000001 0000 0000 | "
         "000000c8 0000000000000002 0000 0002 00000010 000000b8",
         "kid=aabb {size=100 pts=1 iv=" + kZeroIv + " count=0 []} {size=200 pts=2 iv=" + kZeroIv +
             " count=2 [16+184] cut in clearBytes}"},
        {"CheckKeys, a stray last byte", wire::CheckKeysRequest{}, "1234 04 | 0001 cc | 07",
         "keys=[cc]"},
        {"CheckKeys, last key id shorter than its length", wire::CheckKeysRequest{},
         "1234 04 | 0002 aabb | 0004 0102", "keys=[aabb]"},
    };
    // Decode only: nothing here round-trips, because the cut bytes cannot be produced by encode.
    for (const RequestRow& row : rows) {
        SCOPED_TRACE(row.name);
        checkDecode(row);
    }
}

// Replies start with the id and then the body, with no command byte.
TEST(WireCodecTest, RepliesEncodeToExactBytesAndDecodeBack) {
    // A frame's why is not written. A raw-data reply lists results only up to the first failure,
    // followed by its why if there is one. An empty CheckKeys reply is the id alone. Key status,
    // expiry and system code go out big-endian.
    const ReplyRow rows[] = {
        {"FrameReply, a picture",
         wire::FrameReply{wire::FrameReport{3110400, uint64_t(-33366), 1920, 1920, 1080}, {}},
         "1234 | 01 | 002f7600 | ffffffffffff7daa | 00000780 | 00000780 | 00000438", ""},
        {"FrameReply, none", wire::FrameReply{}, "1234 | 00", ""},
        {"FrameReply, none, and why", wire::FrameReply{std::nullopt, wire::CdmStatus::kNoKey},
         "1234 | 00 | 02", ""},
        {"FrameReply, a picture has no why",
         wire::FrameReply{wire::FrameReport{1, 2, 3, 4, 5}, wire::CdmStatus::kNoKey},
         "1234 | 01 | 00000001 | 0000000000000002 | 00000003 | 00000004 | 00000005",
         "size=1 ts=2 stride=3 w=4 h=5"},
        {"StatusReply, taken", wire::StatusReply{true}, "1234 | 01", ""},
        {"StatusReply, refused", wire::StatusReply{false}, "1234 | 00", ""},
        {"Hello, before InitCdm", wire::HelloReply{}, "1234 | 0002 | 00 | 0000", ""},
        {"NextMessage, nothing queued", wire::NextMessageReply{}, "1234 | 00", ""},
        {"NextMessage, a renewal",
         wire::NextMessageReply{wire::QueuedMessage{fromHex("aabb"), 1, fromHex("7b7d")}},
         "1234 | 01 | 0002 aabb | 01 | 0002 7b7d", ""},
        {"KeyStatus, no decrypter", wire::KeyStatusReply{}, "1234 | 00", ""},
        {"KeyStatus, one key",
         wire::KeyStatusReply{wire::KeyStatusReport{1000, {{fromHex("aa"), 0, 77}}}},
         "1234 | 01 | 00000000000003e8 | 0001 | 0001 aa | 00 | 0000004d", ""},
        {"Hello, with a CDM", wire::HelloReply{1, 11, fromHex("342e3130")},
         "1234 | 0001 | 0b | 0004 342e3130", ""},
        {"DecryptSample, decrypted", wire::DecryptSampleReply{wire::SampleResult{400, 1920}, {}},
         "1234 | 01 | 00000190 | 0000000000000780", ""},
        {"DecryptSample, failed", wire::DecryptSampleReply{}, "1234 | 00", ""},
        {"DecryptSample, failed, and why",
         wire::DecryptSampleReply{std::nullopt, wire::CdmStatus::kDecryptError}, "1234 | 00 | 04",
         ""},
        {"DecryptRawData, no packets", wire::DecryptRawDataReply{}, "1234 | 00", ""},
        {"DecryptRawData, both decrypted",
         wire::DecryptRawDataReply{
             2, {wire::SampleResult{400, 0}, wire::SampleResult{200, 1920}}, {}},
         "1234 | 02 | 01 00000190 0000000000000000 | 01 000000c8 0000000000000780", ""},
        {"DecryptRawData, the 2nd of 3 failed: the list ends there",
         wire::DecryptRawDataReply{3, {wire::SampleResult{400, 0}, std::nullopt}, {}},
         "1234 | 03 | 01 00000190 0000000000000000 | 00", ""},
        {"DecryptRawData, the 1st failed, and why",
         wire::DecryptRawDataReply{2, {std::nullopt}, wire::CdmStatus::kNoKey},
         "1234 | 02 | 00 | 02", ""},
        {"CheckKeys, none", wire::CheckKeysReply{}, "1234", ""},
        {"CheckKeys, usable and not",
         wire::CheckKeysReply{{{fromHex("aabb"), true}, {fromHex(""), false}}},
         "1234 | 0002 aabb 01 | 0000 00", ""},
        {"InitDecrypter", wire::InitDecrypterReply{fromHex("aabb"), fromHex("7b7d")},
         "1234 | 0002 aabb | 0002 7b7d", ""},
    };
    // As for requests, each reply row is encoded and then decoded.
    for (const ReplyRow& row : rows) {
        SCOPED_TRACE(row.name);
        checkEncode(row);
        checkDecode(row);
    }
}

// A raw-data reply stops reading at its first failure and its why, so any bytes after them are
// ignored. Any other cut anywhere rejects the whole reply.
TEST(WireCodecTest, ReplyDecodeStopsAtTheFirstFailureAndRejectsACutReply) {
    // In the first row, a count of 3 with only one failed result shows that results after a
    // failure are not read.
    const ReplyRow rows[] = {
        {"DecryptRawData, bytes after a failure's why are ignored", wire::DecryptRawDataReply{},
         "1234 | 03 | 00 | 02 | 01 00000190 0000000000000000", "count=3 [failed] why=2"},
        {"StatusReply, no status", wire::StatusReply{}, "1234", "rejected"},
        {"no id", wire::FrameReply{}, "12", "rejected"},
        {"FrameReply, no status", wire::FrameReply{}, "1234", "rejected"},
        {"Hello, version string cut", wire::HelloReply{}, "1234 | 0001 | 0a | 0004 3431",
         "rejected"},
        {"NextMessage, body cut", wire::NextMessageReply{}, "1234 | 01 | 0001 aa | 01 | 0002 7b",
         "rejected"},
        {"KeyStatus, fewer keys than counted", wire::KeyStatusReply{},
         "1234 | 01 | 00000000000003e8 | 0002 | 0001 aa | 00 | 0000004d", "rejected"},
        {"FrameReply, height cut", wire::FrameReply{},
         "1234 | 01 | 002f7600 | 0000000000000000 | 00000780 | 00000780 | 0004", "rejected"},
        {"DecryptSample, pts cut", wire::DecryptSampleReply{}, "1234 | 01 | 00000190 | 00000000",
         "rejected"},
        {"DecryptRawData, no count", wire::DecryptRawDataReply{}, "1234", "rejected"},
        {"DecryptRawData, a result short", wire::DecryptRawDataReply{},
         "1234 | 02 | 01 00000190 0000000000000000", "rejected"},
        {"DecryptRawData, a result cut", wire::DecryptRawDataReply{}, "1234 | 01 | 01 000001",
         "rejected"},
        {"CheckKeys, usable flag missing", wire::CheckKeysReply{}, "1234 | 0002 aabb 01 | 0001 cc",
         "rejected"},
        {"CheckKeys, key id cut", wire::CheckKeysReply{}, "1234 | 0002 aa", "rejected"},
        {"InitDecrypter, no challenge", wire::InitDecrypterReply{}, "1234 | 0002 aabb", "rejected"},
        {"InitDecrypter, challenge cut", wire::InitDecrypterReply{}, "1234 | 0002 aabb | 0002 7b",
         "rejected"},
    };
    // Decode only, because every row here is bytes no encoder would write.
    for (const ReplyRow& row : rows) {
        SCOPED_TRACE(row.name);
        checkDecode(row);
    }
}

// The two-byte length and count fields cap out at 65,535, and the raw-data packet count at 255.
// Encode refuses anything past these caps instead of writing a wrong length.
TEST(WireCodecTest, EncodeRefusesWhatAFieldCannotCount) {
    // The largest that a two-byte length can still state.
    const Bytes largest(65535, 0x5a);
    const Bytes tooLong(65536, 0x5a);
    // The iv is swapped in after sample(), so only its length breaks the limit.
    wire::SampleFields longIv = sample(16, 0, "");
    longIv.iv = tooLong;
    // The table is replaced after sample(), so subsampleCount stays 0 while the table holds 65,536
    // entries; the refusal still follows.
    wire::SampleFields longTable = sample(16, 0, "");
    longTable.subsamples.assign(65536, {1, 1});
    // Each packet is small (1 byte, a 16-byte iv, no entries), so only their number is under test.
    const std::vector<wire::PacketInfo> packets255(255, sample(1, 0, kIv16));
    // One packet past what a single count byte can hold.
    std::vector<wire::PacketInfo> packets256 = packets255;
    packets256.push_back(sample(1, 0, kIv16));

    struct Case {
        const char* name;
        AnyRequest request;
        bool encodes;
    };
    // Each case states only whether encode succeeds; the cap sits just past the largest value,
    // both for lengths and for the packet count.
    const Case requests[] = {
        {"kid of 65,535 bytes", wire::InitDecrypterRequest{largest, {}}, true},
        {"kid of 65,536 bytes", wire::InitDecrypterRequest{tooLong, {}}, false},
        {"pssh too long", wire::InitDecrypterRequest{{}, tooLong}, false},
        {"license too long", wire::LicenseRequest{{}, tooLong}, false},
        {"key id too long", wire::CheckKeysRequest{{{}, tooLong}}, false},
        {"extra data too long", wire::InitVideoDecoderRequest{2, 16, 16, tooLong, {}}, false},
        {"iv too long", wire::DecodeVideoRequest{longIv, {}}, false},
        {"65,536 subsamples", wire::DecodeVideoRequest{longTable, {}}, false},
        {"a packet's iv too long", rawData("", {longIv}), false},
        {"255 packets", rawData("", packets255), true},
        {"256 packets", rawData("", packets256), false},
    };
    for (const Case& c : requests) {
        SCOPED_TRACE(c.name);
        std::visit(
            [&](const auto& request) {
                const std::optional<Bytes> message = wire::encodeRequest(kId, request);
                // ASSERT stops this case's lambda at once, so no size is compared for a message
                // encode refused.
                ASSERT_EQ(message.has_value(), c.encodes);
                // The size is compared only where there is both a prediction and a message, which
                // here means the 255-packet request.
                if (const std::optional<uint64_t> size = predictedSize(request); size && message) {
                    EXPECT_EQ(*size, message->size());
                }
            },
            c.request);
    }

    // Replies keep the same limits for a key id and for a challenge.
    EXPECT_FALSE(wire::encodeReply(kId, wire::CheckKeysReply{{{tooLong, true}}}));
    EXPECT_FALSE(wire::encodeReply(kId, wire::InitDecrypterReply{{}, tooLong}));
}
