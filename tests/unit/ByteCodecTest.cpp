#include <gtest/gtest.h>

#include "protocol/ByteReader.h"
#include "protocol/ByteWriter.h"
#include "tests/support/Hex.h"

using testing_support::fromHex;
using testing_support::toHex;

TEST(ByteReaderTest, ReadsBigEndianFieldsAndStopsAtTheFirstMissingOne) {
    const auto bytes = fromHex("7f | 0102 | 01020304 | fffffffffffffffe | 0002 aabb | 0003 cc");
    wire::ByteReader reader(bytes.data(), bytes.size());
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    std::vector<uint8_t> field;
    ASSERT_TRUE(reader.readU8(u8));
    ASSERT_TRUE(reader.readU16(u16));
    ASSERT_TRUE(reader.readU32(u32));
    ASSERT_TRUE(reader.readU64(u64));
    ASSERT_TRUE(reader.readBytes16(field));
    EXPECT_EQ(u8, 0x7f);
    EXPECT_EQ(u16, 0x0102);
    EXPECT_EQ(u32, 0x01020304u);
    EXPECT_EQ(static_cast<int64_t>(u64), -2);
    EXPECT_EQ(toHex(field), "aabb");

    // A length that promises more than the message holds: nothing is taken.
    const size_t before = reader.position();
    EXPECT_FALSE(reader.readBytes16(field));
    EXPECT_EQ(reader.position(), before);
    EXPECT_EQ(toHex(field), "aabb");
}

TEST(ByteReaderTest, FixedFieldsNeedAllTheirBytes) {
    const auto bytes = fromHex("01020304050607");
    uint8_t u8 = 9;
    uint16_t u16 = 9;
    uint32_t u32 = 9;
    uint64_t u64 = 9;
    EXPECT_FALSE(wire::ByteReader(bytes.data(), 0).readU8(u8));
    EXPECT_FALSE(wire::ByteReader(bytes.data(), 1).readU16(u16));
    EXPECT_FALSE(wire::ByteReader(bytes.data(), 3).readU32(u32));
    EXPECT_FALSE(wire::ByteReader(bytes.data(), 7).readU64(u64));
    EXPECT_EQ(u8 + u16 + u32 + u64, 36u);  // untouched
}

TEST(ByteReaderTest, CountedReadsTakeAllOrNothing) {
    const auto bytes = fromHex("aa | bbccdd | ee");
    struct Row {
        const char* name;
        uint64_t count;
        bool taken;
    };
    const Row rows[] = {
        {"nothing", 0, true},
        {"all that is left", 4, true},
        {"one more than is left", 5, false},
        // Cut to a 32-bit size_t this would be 1.
        {"2^32 + 1", (uint64_t{1} << 32) + 1, false},
        {"largest count", UINT64_MAX, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        wire::ByteReader reader(bytes.data(), bytes.size());
        uint8_t first = 0;
        ASSERT_TRUE(reader.readU8(first));
        const size_t after = row.taken ? 1 + static_cast<size_t>(row.count) : 1;

        wire::ByteReader skipping = reader;
        EXPECT_EQ(skipping.skip(row.count), row.taken);
        EXPECT_EQ(skipping.position(), after);

        wire::ByteReader viewing = reader;
        const uint8_t* view = nullptr;
        EXPECT_EQ(viewing.readBytes(row.count, view), row.taken);
        EXPECT_EQ(viewing.position(), after);
        EXPECT_EQ(view, row.taken ? bytes.data() + 1 : nullptr);

        wire::ByteReader outer = reader;
        wire::ByteReader inner(nullptr, 0);
        EXPECT_EQ(outer.readReader(row.count, inner), row.taken);
        EXPECT_EQ(outer.position(), after);
        EXPECT_EQ(inner.remaining(), row.taken ? row.count : 0);
    }
}

TEST(ByteReaderTest, AnInnerReaderStopsAtItsOwnEnd) {
    const auto bytes = fromHex("0002 | 0003 | ffff");
    wire::ByteReader outer(bytes.data(), bytes.size());
    wire::ByteReader inner(nullptr, 0);
    ASSERT_TRUE(outer.skip(2));
    ASSERT_TRUE(outer.readReader(2, inner));
    uint16_t value = 0;
    uint8_t past = 0;
    ASSERT_TRUE(inner.readU16(value));
    EXPECT_EQ(value, 3);
    EXPECT_FALSE(inner.readU8(past));
    ASSERT_TRUE(outer.readU16(value));
    EXPECT_EQ(value, 0xffff);
}

TEST(ByteWriterTest, WritesBigEndianAndRefusesBytes16AboveItsLimit) {
    std::vector<uint8_t> out;
    wire::ByteWriter writer(out);
    writer.u16(0x1234);
    writer.u8(1);
    writer.u32(0x64);
    writer.u64(static_cast<uint64_t>(-11));
    ASSERT_TRUE(writer.bytes16(fromHex("aabbcc")));
    EXPECT_EQ(toHex(out),
              "1234"
              "01"
              "00000064"
              "fffffffffffffff5"
              "0003aabbcc");

    const std::vector<uint8_t> largest(65535, 0x5a);
    const std::vector<uint8_t> tooLong(65536, 0x5a);
    const size_t size = out.size();
    EXPECT_FALSE(writer.bytes16(tooLong));
    EXPECT_EQ(out.size(), size);
    EXPECT_TRUE(writer.bytes16(largest));
    EXPECT_EQ(out.size(), size + 2 + 65535);
}
