/*
 * Tests the 'cbcs' decryptor. It covers a known CBC vector under pattern 0:0, rejection of IVs
 * that are not 16 bytes, rejection of patterns that encrypt no block, and round trips against the
 * separate packager in CbcsPackager.h over many subsample layouts. ivFrom and
 * SubsampleLayout::check build the IV block and layout that decrypt() takes. Each round trip
 * decrypts into a separate buffer, into the input itself, and into a buffer that overlaps the
 * input.
 */
#include "clearkeycdm/AesCbcsDecryptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "clearkeycdm/SubsampleLayout.h"
#include "tests/clearkeycdm/CbcsPackager.h"
#include "tests/support/Hex.h"

namespace {

using testing_support::fromHex;

// Starts from a zeroed key and copies the bytes to its front, so the input must not be longer than
// the key.
AesKey aesKey(const Bytes& bytes) {
    AesKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// NIST SP 800-38A, F.2.2 CBC-AES128.Decrypt: pattern 0:0 over whole blocks is
// plain CBC.
TEST(AesCbcsDecryptorTest, NistCbcAes128Vector) {
    const AesKey key = aesKey(fromHex("2b3f4c92420bce57e3989dce43c2c7c5"));
    const Bytes iv = fromHex("000102030405060708090a0b0c0d0e0f");
    const Bytes cipher = fromHex(
        "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7");
    const Bytes plain = fromHex(
        "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    const auto size = static_cast<uint32_t>(cipher.size());
    const auto block = AesCbcsDecryptor::ivFrom(iv.data(), 16);
    // No subsample entries means the whole sample is a single cipher run.
    const auto layout = SubsampleLayout::check(nullptr, 0, size);
    ASSERT_TRUE(block && layout);

    Bytes out(size);
    AesCbcsDecryptor decryptor;
    ASSERT_TRUE(decryptor.decrypt(key, *block, {0, 0}, *layout, cipher.data(), out.data(), size));
    EXPECT_EQ(out, plain);
}

TEST(AesCbcsDecryptorTest, RefusesEightByteIvsAndPatternsThatEncryptNothing) {
    const Bytes iv = fromHex("000102030405060708090a0b0c0d0e0f 1011");
    // cbcs takes 16-byte IVs only, so an 8-byte IV is refused here too, unlike in the CTR
    // decryptor.
    for (uint32_t size : {0u, 8u, 12u, 15u, 17u}) {
        SCOPED_TRACE("IV of " + std::to_string(size) + " bytes");
        EXPECT_FALSE(AesCbcsDecryptor::ivFrom(iv.data(), size));
    }
    EXPECT_FALSE(AesCbcsDecryptor::ivFrom(nullptr, 16));
    const auto block = AesCbcsDecryptor::ivFrom(iv.data(), 16);
    ASSERT_TRUE(block);
    EXPECT_TRUE(std::equal(block->begin(), block->end(), iv.begin()));

    struct Row {
        cdm::Pattern pattern;
        bool valid;
    };
    // A pattern of 0 crypt blocks with some skip blocks protects nothing and is refused. 0:0 means
    // every block, and any crypt count with skip 0 also covers every block.
    const Row rows[] = {{{0, 9}, false}, {{0, 1}, false}, {{0, 0}, true},
                        {{1, 9}, true},  {{5, 5}, true},  {{1, 0}, true}};
    const Bytes data(64, 0x5a);
    const auto layout = SubsampleLayout::check(nullptr, 0, 64);
    ASSERT_TRUE(layout);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.pattern.crypt_byte_block) + ":" +
                     std::to_string(row.pattern.skip_byte_block));
        EXPECT_EQ(AesCbcsDecryptor::validPattern(row.pattern), row.valid);
        Bytes out(data.size());
        AesCbcsDecryptor decryptor;
        // decrypt refuses exactly the patterns that validPattern rejects, even with a zero key and
        // dummy data.
        EXPECT_EQ(
            decryptor.decrypt(AesKey{}, *block, row.pattern, *layout, data.data(), out.data(), 64),
            row.valid);
    }
}

// Each row is encrypted by the packager and must come back unchanged from decrypt. For example,
// 5:5 over a run of 377 cipher bytes has 23 whole blocks: blocks 0-4, 10-14 and 20-22 are
// encrypted, blocks 5-9 and 15-19 are skipped, and the last 9 bytes stay clear.
TEST(AesCbcsDecryptorTest, PatternOverEachCipherRunFromTheIv) {
    struct Row {
        const char* name;
        cdm::Pattern pattern;
        std::vector<cdm::SubsampleEntry> entries;  // none: one run of `size`
        uint32_t size;
    };
    // Each run starts its chain at the IV again, so every row with several
    // encrypted runs fails if the chain carries over.
    const Row rows[] = {
        {"1:9 over several subsamples", {1, 9}, {{0, 480}, {0, 320}, {0, 176}}, 976},
        {"1:9 with clear prefixes", {1, 9}, {{10, 200}, {33, 161}, {1, 400}, {6, 0}}, 811},
        {"0:0, whole sample with a partial last block", {0, 0}, {}, 16 * 7 + 5},
        {"0:0 over subsamples", {0, 0}, {{4, 40}, {2, 64}}, 110},
        {"runs off the block grid: 100, 17, 15, 0",
         {1, 9},
         {{3, 100}, {5, 17}, {0, 15}, {7, 0}},
         147},
        {"1:9 run shorter than one period", {1, 9}, {{2, 50}}, 52},
        {"5:5 run shorter than its encrypted blocks", {5, 5}, {{0, 56}}, 56},
        {"5:5 over periods, ending among encrypted blocks", {5, 5}, {{1, 16 * 23 + 9}}, 378},
        {"2:0: every block", {2, 0}, {{0, 99}}, 99},
    };
    const Bytes key = fromHex("00112233445566778899aabbccddeeff");
    const Bytes iv = fromHex("0123456789abcdef fedcba9876543210");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The plain text is built from a formula of the index, so its bytes vary and every row is
        // reproducible.
        Bytes plain(row.size);
        for (uint32_t i = 0; i < row.size; ++i) {
            plain[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        const auto block = AesCbcsDecryptor::ivFrom(iv.data(), 16);
        const auto layout = SubsampleLayout::check(
            row.entries.data(), static_cast<uint32_t>(row.entries.size()), row.size);
        ASSERT_TRUE(block && layout);
        const Bytes sample = cbcs_packager::encrypt(key, iv, row.pattern, row.entries, plain);
        ASSERT_NE(sample, plain) << "nothing encrypted: the row tests nothing";
        AesCbcsDecryptor decryptor;

        // First case: input and output are separate buffers.
        Bytes separate(row.size);
        ASSERT_TRUE(decryptor.decrypt(aesKey(key), *block, row.pattern, *layout, sample.data(),
                                      separate.data(), row.size));
        EXPECT_EQ(separate, plain);

        // Second case: the output pointer is the input pointer.
        Bytes inPlace = sample;
        ASSERT_TRUE(decryptor.decrypt(aesKey(key), *block, row.pattern, *layout, inPlace.data(),
                                      inPlace.data(), row.size));
        EXPECT_EQ(inPlace, plain);

        // Output three bytes past the input: overlapping but not the same.
        Bytes shifted(row.size + 3);
        std::copy(sample.begin(), sample.end(), shifted.begin());
        // The output starts 3 bytes into the input, so each write lands on cipher text that has
        // not been read yet, and decrypt must still give the plain text.
        ASSERT_TRUE(decryptor.decrypt(aesKey(key), *block, row.pattern, *layout, shifted.data(),
                                      shifted.data() + 3, row.size));
        // Only the bytes from offset 3 on are compared, because the first 3 still hold cipher
        // text.
        EXPECT_EQ(Bytes(shifted.begin() + 3, shifted.end()), plain);
    }
}

}  // namespace
