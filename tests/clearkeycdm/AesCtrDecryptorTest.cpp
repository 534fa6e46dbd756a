/*
 * Tests the AES-CTR decryptor and the subsample layout check it relies on. It covers a known CTR
 * vector, counter blocks built from 8- or 16-byte IVs, the rule that entries cover a sample
 * exactly without 32-bit overflow, and round trips against encryptSample, which encrypts with
 * OpenSSL directly. Unlike cbcs, one keystream runs across all cipher runs, so the round trips use
 * run lengths that split blocks. Each round trip is decrypted into a separate buffer, into the
 * input itself, and into an overlapping buffer.
 */
#include "clearkeycdm/AesCtrDecryptor.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "clearkeycdm/SubsampleLayout.h"
#include "tests/support/Hex.h"

namespace {

using testing_support::fromHex;

// Starts from a zeroed key and copies the decoded hex to its front, so the hex must fit in the
// 16-byte key.
AesKey aesKey(const char* hex) {
    const Bytes bytes = fromHex(hex);
    AesKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// NIST SP 800-38A, F.5.1 CTR-AES128 (CTR decryption is the same operation).
TEST(AesCtrDecryptorTest, NistCtrAes128Vector) {
    const AesKey key = aesKey("2b3f4c92420bce57e3989dce43c2c7c5");
    const Bytes iv = fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const Bytes cipher = fromHex(
        "874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff"
        "5ae4df3edbd5d35e5b4f09020db03eab 1e031dda2fbe03d1792170a0f3009cee");
    const Bytes plain = fromHex(
        "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    const auto size = static_cast<uint32_t>(cipher.size());
    // A 16-byte IV serves as the first counter block just as it is.
    const auto counter = AesCtrDecryptor::counterFromIv(iv.data(), 16);
    const auto layout = SubsampleLayout::check(nullptr, 0, size);
    ASSERT_TRUE(counter && layout);

    Bytes out(size);
    AesCtrDecryptor decryptor;
    ASSERT_TRUE(decryptor.decrypt(key, *counter, *layout, cipher.data(), out.data(), size));
    EXPECT_EQ(out, plain);
}

TEST(AesCtrDecryptorTest, CounterFromIv) {
    const Bytes iv16 = fromHex("000102030405060708090a0b0c0d0e0f");
    const auto full = AesCtrDecryptor::counterFromIv(iv16.data(), 16);
    ASSERT_TRUE(full);
    EXPECT_TRUE(std::equal(iv16.begin(), iv16.end(), full->begin()));

    // 8 bytes: the IV, then a block counter of zero.
    const auto half = AesCtrDecryptor::counterFromIv(iv16.data(), 8);
    ASSERT_TRUE(half);
    // The 8 IV bytes fill the high half, and the low 64 bits start at zero.
    EXPECT_EQ(Bytes(half->begin(), half->end()), fromHex("0001020304050607 0000000000000000"));

    // Only 8 and 16 bytes are accepted. Every other length, including 0 and 32, is refused, and so
    // is a null IV.
    for (uint32_t size : {0u, 1u, 7u, 9u, 12u, 15u, 17u, 32u}) {
        SCOPED_TRACE("IV of " + std::to_string(size) + " bytes");
        EXPECT_FALSE(AesCtrDecryptor::counterFromIv(iv16.data(), size));
    }
    EXPECT_FALSE(AesCtrDecryptor::counterFromIv(nullptr, 16));
}

TEST(AesCtrDecryptorTest, SubsampleLayoutMustCoverTheSampleExactly) {
    struct Row {
        const char* name;
        std::vector<cdm::SubsampleEntry> entries;
        uint32_t dataSize;
        bool valid;
    };
    // The entries must add up to dataSize exactly. For example, {10,20} covers 30 bytes, so 31 and
    // 29 both fail. 0xFFFFFFFF+1 wraps to 0 inside one entry, and two 0x80000000 prefixes wrap the
    // running total to 0 before the last 4 bytes. Both wraps must be caught rather than taken as a
    // match.
    const Row rows[] = {
        {"exact", {{10, 20}, {0, 5}, {3, 0}}, 38, true},
        {"short by one", {{10, 20}}, 31, false},
        {"long by one", {{10, 20}}, 29, false},
        {"entry sum wraps 32 bits", {{0xFFFFFFFF, 1}}, 0, false},
        {"total wraps 32 bits", {{0x80000000, 0}, {0x80000000, 0}, {0, 4}}, 4, false},
        {"all zero entries on empty data", {{0, 0}, {0, 0}}, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SubsampleLayout::check(row.entries.data(),
                                         static_cast<uint32_t>(row.entries.size()), row.dataSize)
                      .has_value(),
                  row.valid);
    }
    // A null entry array with a nonzero count is refused.
    EXPECT_FALSE(SubsampleLayout::check(nullptr, 2, 0).has_value());
    // With no entries, the sample becomes one cipher run with no clear bytes, covering all 77
    // bytes.
    const auto whole = SubsampleLayout::check(nullptr, 0, 77);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->count(), 1u);
    EXPECT_EQ(whole->entry(0).clear_bytes, 0u);
    EXPECT_EQ(whole->entry(0).cipher_bytes, 77u);
}

// Encrypts the way a packager does, independently of the code under test:
// the cipher runs gathered into one buffer, one AES-CTR pass, scattered back.
Bytes encryptSample(const AesKey& key,
                    const AesCtrDecryptor::CounterBlock& counter,
                    const std::vector<cdm::SubsampleEntry>& entries,
                    const Bytes& plain) {
    // Gathers the cipher bytes of each entry in order. Clear bytes are passed over and never enter
    // the keystream.
    Bytes gathered;
    size_t offset = 0;
    for (const cdm::SubsampleEntry& e : entries) {
        offset += e.clear_bytes;
        gathered.insert(gathered.end(), plain.begin() + offset,
                        plain.begin() + offset + e.cipher_bytes);
        offset += e.cipher_bytes;
    }
    Bytes encrypted(gathered.size());
    // A single CTR pass over the gathered bytes, so the counter and any partly used block carry on
    // from one run into the next.
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_aes_128_ctr(), nullptr, key.data(), counter.data()),
              1);
    EXPECT_EQ(EVP_EncryptUpdate(context, encrypted.data(), &written, gathered.data(),
                                static_cast<int>(gathered.size())),
              1);
    EVP_CIPHER_CTX_free(context);

    // Starts from the plain text so clear bytes pass through unchanged, then writes the encrypted
    // bytes back in entry order.
    Bytes sample = plain;
    offset = 0;
    size_t taken = 0;
    for (const cdm::SubsampleEntry& e : entries) {
        offset += e.clear_bytes;
        std::copy_n(encrypted.begin() + taken, e.cipher_bytes, sample.begin() + offset);
        offset += e.cipher_bytes;
        taken += e.cipher_bytes;
    }
    return sample;
}

// The rows also cover empty entries, a clear tail, an all-clear sample, and a counter whose low 64
// bits are all ones. That last case makes decrypt advance the counter past that point exactly as
// OpenSSL does.
TEST(AesCtrDecryptorTest, OneCounterStreamAcrossSubsamples) {
    struct Row {
        const char* name;
        const char* iv;
        std::vector<cdm::SubsampleEntry> entries;
    };
    // Run lengths off the 16-byte block grid, so the keystream must carry a
    // partial block from one cipher run into the next.
    const Row rows[] = {
        {"one cipher run", "0123456789abcdef fedcba9876543210", {{0, 64}}},
        {"runs split mid-block", "0123456789abcdef fedcba9876543210", {{5, 7}, {16, 19}, {1, 33}}},
        {"8-byte IV", "0123456789abcdef", {{3, 17}, {0, 15}, {8, 1}}},
        {"clear tail and empty entries", "0123456789abcdef", {{0, 0}, {4, 20}, {0, 0}, {9, 0}}},
        {"all clear", "0123456789abcdef", {{40, 0}}},
        {"low counter word about to wrap", "00000000000000ff ffffffffffffffff", {{2, 40}}},
    };
    const AesKey key = aesKey("00112233445566778899aabbccddeeff");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The size is the sum of the entries, so the layout check passes for every row by
        // construction.
        uint32_t size = 0;
        for (const cdm::SubsampleEntry& e : row.entries) {
            size += e.clear_bytes + e.cipher_bytes;
        }
        Bytes plain(size);
        for (uint32_t i = 0; i < size; ++i) {
            plain[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        const Bytes iv = fromHex(row.iv);
        const auto counter =
            AesCtrDecryptor::counterFromIv(iv.data(), static_cast<uint32_t>(iv.size()));
        const auto layout = SubsampleLayout::check(row.entries.data(),
                                                   static_cast<uint32_t>(row.entries.size()), size);
        ASSERT_TRUE(counter && layout);
        // The sample is encrypted with the same counter block that decrypt receives.
        const Bytes sample = encryptSample(key, *counter, row.entries, plain);
        AesCtrDecryptor decryptor;

        // First case: input and output are separate buffers.
        Bytes separate(size);
        ASSERT_TRUE(
            decryptor.decrypt(key, *counter, *layout, sample.data(), separate.data(), size));
        EXPECT_EQ(separate, plain);

        // Second case: the output pointer is the input pointer.
        Bytes inPlace = sample;
        ASSERT_TRUE(
            decryptor.decrypt(key, *counter, *layout, inPlace.data(), inPlace.data(), size));
        EXPECT_EQ(inPlace, plain);

        // Output three bytes past the input: overlapping but not the same.
        Bytes shifted(size + 3);
        std::copy(sample.begin(), sample.end(), shifted.begin());
        // The output starts 3 bytes into the input, so each write lands on cipher text that has
        // not been read yet.
        ASSERT_TRUE(
            decryptor.decrypt(key, *counter, *layout, shifted.data(), shifted.data() + 3, size));
        // Only the bytes from offset 3 on are compared, because the first 3 still hold cipher
        // text.
        EXPECT_EQ(Bytes(shifted.begin() + 3, shifted.end()), plain);
    }
}

}  // namespace
