#include <gtest/gtest.h>

#include "tests/support/Hex.h"
#include "wire/ByteReader.h"
#include "wire/ByteWriter.h"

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
