/*
 * Table-driven checks of parsePsshKeyIds over annotated hex init data, plus truncation and
 * null-pointer probes. A row lists the key ids expected, in order of first appearance and with
 * duplicates dropped. Errors in a box's size, version or KID_count cost that whole box while
 * earlier boxes still count. Inside a box's protobuf data, parsing stops at the first bad field
 * and keeps the ids read before it.
 */
#include "clearkeycdm/PsshParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/Hex.h"

namespace {

using testing_support::fromHex;

// System ids and key ids used by the rows below.
#define WIDEVINE "edef8ba979d64acea3c827dcd51d21ed"
// The system id of the version 1 rows, whose key ids sit in the box header rather than in the
// data.
#define COMMON "1077efecc0b24d02ace33c1e52e2fb4b"
// KID_A and KID_B are 16-byte key ids, each 32 hex digits.
#define KID_A "0102030405060708090a0b0c0d0e0f10"
#define KID_B "a1a2a3a4a5a6a7a8a9aaabacadaeafb0"

// keyIds holds the expected result as hex strings, in the order the parser must return them.
struct PsshRow {
    const char* name;
    const char* initData;  // annotated hex
    std::vector<const char*> keyIds;
};

// Box layout: 4-byte size, 'pssh', a version byte and 3 flag bytes, a 16-byte system id, for v1 a
// KID_count and its ids, then a 4-byte data size and the data. In the first row, 50 =
// 4+4+4+16+4+18, and the 18 data bytes are tag 0x12 (field 2, length-delimited), length 0x10 and
// 16 id bytes. For the v1 row, 68 = 4+4+4+16+4+32+4. In the overflow row, 0x10000001 ids times 16
// bytes wraps in 32 bits to 16, exactly the one id present. The 64-bit row's 58 is 50 plus the
// 8-byte largesize.
const PsshRow kRows[] = {
    {"widevine v0, one key id",
     "00000032 (size 50) 70737368 ('pssh') 00 000000 (v0) " WIDEVINE
     " 00000012 (data 18) 12 10 " KID_A,
     {KID_A}},
    {"widevine v0, two key ids among other fields",
     "00000064 (size 100) 70737368 00000000 " WIDEVINE " 00000044 (data 68)"
     "08 01              (field 1 varint 1)"
     "12 10 " KID_A "    (field 2 key id)"
     "1a 03 616263       (field 3 bytes 'abc')"
     "25 04030201        (field 4 fixed32)"
     "29 0807060504030201 (field 5 fixed64)"
     "30 ffffffffffffffffff01 (field 6 ten-byte varint)"
     "12 10 " KID_B,
     {KID_A, KID_B}},
    {"widevine v0, repeated key id reported once",
     "00000044 70737368 00000000 " WIDEVINE " 00000024 12 10 " KID_A " 12 10 " KID_A,
     {KID_A}},
    {"common v1 box with two key ids",
     "00000044 (size 68) 70737368 01 000000 (v1) " COMMON " 00000002 (KID_count) " KID_A " " KID_B
     " 00000000 (no data)",
     {KID_A, KID_B}},
    {"two boxes back to back",
     "00000034 70737368 01000000 " COMMON " 00000001 " KID_B " 00000000"
     "00000032 70737368 00000000 " WIDEVINE " 00000012 12 10 " KID_A,
     {KID_B, KID_A}},
    {"unknown system id contributes nothing",
     "00000034 70737368 01000000 9a04f07998404286ab92e65be0885f95 00000001 " KID_A " 00000000",
     {}},
    {"box of another type skipped, next box read",
     "0000000c 66726565 ('free') 00000000"
     "00000032 70737368 00000000 " WIDEVINE " 00000012 12 10 " KID_A,
     {KID_A}},
    {"size 0: box runs to the end",
     "00000000 70737368 00000000 " WIDEVINE " 00000012 12 10 " KID_A,
     {KID_A}},
    {"64-bit size",
     "00000001 70737368 000000000000003a (largesize 58) 00000000 " WIDEVINE
     " 00000012 12 10 " KID_A,
     {KID_A}},
    {"empty input", "", {}},
    {"truncated box header", "000000", {}},
    {"truncated after the first box: the first one counts",
     "00000032 70737368 00000000 " WIDEVINE " 00000012 12 10 " KID_A " 00000032 7073",
     {KID_A}},
    {"box size overruns the data",
     "00000033 (one past the end) 70737368 00000000 " WIDEVINE " 00000012 12 10 " KID_A,
     {}},
    {"box size smaller than its header", "00000004 70737368 00000000", {}},
    {"64-bit size overruns",
     "00000001 70737368 ffffffffffffffff 00000000 " WIDEVINE " 00000012 12 10 " KID_A,
     {}},
    {"data size overruns the box",
     "00000032 70737368 00000000 " WIDEVINE " 00000013 (one too many) 12 10 " KID_A,
     {}},
    {"KID_count overruns the box",
     "00000034 70737368 01000000 " COMMON " 00000002 (only one follows) " KID_A " 00000000",
     {}},
    {"KID_count whose byte size overflows 32 bits",
     "00000034 70737368 01000000 " COMMON " 10000001 " KID_A " 00000000",
     {}},
    {"unknown box version skipped",
     "00000032 70737368 02000000 " WIDEVINE " 00000012 12 10 " KID_A,
     {}},
    {"protobuf key id length overruns: earlier ids kept",
     "00000044 70737368 00000000 " WIDEVINE " 00000024 12 10 " KID_A " 12 11 " KID_B,
     {KID_A}},
    {"unterminated varint stops the parse",
     "00000035 70737368 00000000 " WIDEVINE " 00000015 12 10 " KID_A " 08 ff ff",
     {KID_A}},
    {"eleven-byte varint is malformed",
     "0000003e 70737368 00000000 " WIDEVINE " 0000001e 08 ffffffffffffffffffff01 12 10 " KID_A,
     {}},
    {"group wire type stops the parse",
     "00000034 70737368 00000000 " WIDEVINE " 00000014 0b 00 12 10 " KID_A,
     {}},
    {"field number 0 is malformed",
     "00000034 70737368 00000000 " WIDEVINE " 00000014 02 00 12 10 " KID_A,
     {}},
    {"empty key id field ignored",
     "00000034 70737368 00000000 " WIDEVINE " 00000014 12 00 12 10 " KID_A,
     {KID_A}},
};

// Every row runs in one test, with SCOPED_TRACE naming the row that fails.
TEST(PsshParserTest, KeyIdsFromInitData) {
    for (const PsshRow& row : kRows) {
        SCOPED_TRACE(row.name);
        const Bytes initData = fromHex(row.initData);
        std::vector<Bytes> expected;
        for (const char* id : row.keyIds) {
            expected.push_back(fromHex(id));
        }
        // Only the pointer and size are passed, so the parser sees exactly the decoded bytes and
        // nothing after them.
        EXPECT_EQ(parsePsshKeyIds(ByteView{initData.data(), initData.size()}), expected);
    }
}

// Every prefix of a valid two-box input parses without reading past its end
// (the sanitizer build checks the reads) and yields a prefix of the full
// answer.
TEST(PsshParserTest, EveryTruncationIsSafe) {
    // Two boxes of 0x34 = 52 and 0x32 = 50 bytes, 102 in all. Every proper prefix, from 0 to 101
    // bytes, is tried.
    const Bytes full = fromHex("00000034 70737368 01000000 " COMMON " 00000001 " KID_B
                               " 00000000"
                               "00000032 70737368 00000000 " WIDEVINE " 00000012 12 10 " KID_A);
    const std::vector<Bytes> all = {fromHex(KID_B), fromHex(KID_A)};
    for (size_t size = 0; size < full.size(); ++size) {
        SCOPED_TRACE("prefix of " + std::to_string(size) + " bytes");
        const Bytes prefix(full.begin(), full.begin() + size);
        const std::vector<Bytes> ids = parsePsshKeyIds(ByteView{prefix.data(), prefix.size()});
        ASSERT_LE(ids.size(), all.size());
        // The ids must match the start of {KID_B, KID_A}: empty, or KID_B alone once the first box
        // is complete.
        EXPECT_TRUE(std::equal(ids.begin(), ids.end(), all.begin()));
    }
}

// A null pointer with a non-zero size must give no ids, so the size alone cannot lead to a read.
TEST(PsshParserTest, NullInputWithSizeYieldsNothing) {
    EXPECT_TRUE(parsePsshKeyIds(ByteView{nullptr, 40}).empty());
}

}  // namespace
