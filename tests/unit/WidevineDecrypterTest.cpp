// WidevineDecrypter and the WidevineContext registry, through the adapter
// client and the adapter to the fake CDM library (tests/fakecdm).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ClientFeatures.h"
#include "decrypt/EncryptedSample.h"
#include "decrypt/WidevineAdapterClient.h"
#include "decrypt/WidevineContext.h"
#include "decrypt/WidevineDecrypter.h"
#include "protocol/Bytes.h"
#include "tests/fakecdm/FakeCdmControl.h"
#include "tests/fakecdm/FakeCdmTest.h"
#include "tests/support/CapturedOutput.h"
#include "tests/support/Hex.h"

using testing_support::fromHex;
using testing_support::toHex;

namespace {

using testing_support::capture;
using testing_support::Output;

constexpr uint32_t kOutputCapacity = 5242880;

Bytes text(const std::string& value) {
    return Bytes(value.begin(), value.end());
}

const Bytes kKeyId = fromHex("00112233 44556677 8899aabb ccddeeff");
const Bytes kPssh = text("bare widevine init data");

struct Subsample {
    uint32_t clear;
    uint32_t cipher;
    bool operator==(const Subsample& other) const {
        return clear == other.clear && cipher == other.cipher;
    }
};

void PrintTo(const Subsample& entry, std::ostream* os) {
    *os << "(" << entry.clear << "," << entry.cipher << ")";
}

std::vector<Subsample> subsamplesOf(const FakeCdmCall& call) {
    std::vector<Subsample> entries;
    for (uint32_t i = 0; i < call.num_subsamples; ++i) {
        entries.push_back({call.subsamples[i].clear_bytes, call.subsamples[i].cipher_bytes});
    }
    return entries;
}

std::string sessionOf(const FakeCdmCall& call) {
    return std::string(call.session_id, call.session_id_size);
}

// Decrypts the first `size` bytes of `data` as a sample lying in a region that
// is `data`; clear and cipher are paired up to the shorter list.
bool decryptSample(WidevineDecrypter& decrypter,
                   uint8_t* data,
                   uint32_t size,
                   const Bytes& iv,
                   uint16_t count,
                   const std::vector<uint32_t>& clear,
                   const std::vector<uint32_t>& cipher) {
    wire::SampleFields fields;
    fields.size = size;
    fields.iv = iv;
    fields.subsampleCount = count;
    for (size_t i = 0; i < std::min(clear.size(), cipher.size()); ++i) {
        fields.subsamples.push_back({clear[i], cipher[i]});
    }
    const std::optional<EncryptedSample> sample = EncryptedSample::make(
        RegionView{data, size}, 0, std::move(fields), EncryptedSample::Coverage::kWhole);
    return sample && decrypter.decrypt(*sample) == cdm::kSuccess;
}

class WidevineDecrypterTest : public FakeCdmTest {
protected:
    void SetUpWithCdm() override { newContext(); }

    void newContext(const char* library = FAKE_CDM_PATH, const media::CdmConfig& config = {}) {
        context_.reset();
        context_ = std::make_unique<WidevineContext>(library, "/nonexistent/", output_.data(),
                                                     kOutputCapacity, nullptr, &features_, config);
    }

    WidevineDecrypter* create(const Bytes& keyId, const Bytes& pssh = kPssh) {
        return context_->createDecrypter(keyId, pssh);
    }

    void replyWith(int reply, const Bytes& body) {
        cdm_->replyToSessionRequest(reply, body.data(), static_cast<uint32_t>(body.size()));
    }

    const FakeCdmCall* lastCall(const char* method) const {
        const auto calls = fakeCdmCalls(*cdm_, method);
        return calls.empty() ? nullptr : calls.back();
    }

    std::vector<uint8_t> output_ = std::vector<uint8_t>(kOutputCapacity);
    ClientFeatures features_;
    std::unique_ptr<WidevineContext> context_;
};

// Opening a session ------------------------------------------------------------------

TEST_F(WidevineDecrypterTest, PsshDataBecomesTheInitData) {
    const std::string bare40 =
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627";
    struct Row {
        const char* name;
        Bytes pssh;
        Bytes initData;
    };
    const Row rows[] = {
        {"3 bytes: too short for anything", fromHex("010203"), {}},
        {"4 bytes, bare", fromHex("01020304"),
         fromHex("00000024 70737368 00000000 edef8ba979d64acea3c827dcd51d21ed 00000004 01020304")},
        {"8 bytes with 'pssh' at 4..7: a box", fromHex("00000008 70737368"),
         fromHex("00000008 70737368")},
        {"a full box, unchanged",
         fromHex("00000020 70737368 00000000 edef8ba979d64acea3c827dcd51d21ed 00000000"),
         fromHex("00000020 70737368 00000000 edef8ba979d64acea3c827dcd51d21ed 00000000")},
        {"'pssh' at 0..3: bare", fromHex("70737368 00000000"),
         fromHex("00000028 70737368 00000000 edef8ba979d64acea3c827dcd51d21ed 00000008 "
                 "70737368 00000000")},
        {"40 bytes, bare", fromHex(bare40),
         fromHex("00000048 70737368 00000000 edef8ba979d64acea3c827dcd51d21ed 00000028 " + bare40)},
    };
    int rowIndex = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes keyId = text("kid-" + std::to_string(rowIndex++));
        WidevineDecrypter* decrypter = nullptr;
        const Output output = capture([&] { decrypter = create(keyId, row.pssh); });
        ASSERT_NE(decrypter, nullptr);
        const FakeCdmCall* request = lastCall("CreateSessionAndGenerateRequest");
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(toHex(fakeCdmBytes(request->bytes, request->bytes_size)), toHex(row.initData));
        EXPECT_EQ(request->args[0], cdm::kTemporary);
        EXPECT_EQ(request->args[1], cdm::kCenc);
        // The log counts the client's bytes, not the box.
        EXPECT_NE(output.out.find("Widevine: CreateSessionAndGenerateRequest, PSSH Size: " +
                                  std::to_string(row.pssh.size()) + "\n"),
                  std::string::npos)
            << output.out;
    }
}

TEST_F(WidevineDecrypterTest, ChallengeMayComeBeforeOrAfterTheRequestReturns) {
    for (int reply : {kFakeCdmReplyInCall, kFakeCdmReplyFromThread}) {
        SCOPED_TRACE(reply == kFakeCdmReplyInCall ? "in the call" : "from a CDM thread");
        cdm_->reset();
        newContext();
        replyWith(reply, text("license request"));
        WidevineDecrypter* decrypter = nullptr;
        const auto start = std::chrono::steady_clock::now();
        const Output output = capture([&] { decrypter = create(kKeyId); });
        // Without Hello the first look comes after one 25 ms step, also when
        // the challenge came inside the call. A lower bound: sleeps never end early.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
        ASSERT_NE(decrypter, nullptr);
        EXPECT_EQ(decrypter->sessionId(), "fake-session-1");
        EXPECT_EQ(decrypter->challenge(), text("license request"));
        EXPECT_EQ(decrypter->defaultKeyId(), kKeyId);
        EXPECT_NE(output.out.find("Challenge ready!\n"), std::string::npos) << output.out;
    }
}

// After Hello, or without it when the configuration has no steps (as the
// fuzzer's), the wait ends when the CDM answers, however it does. A wake-up
// that went missing would end it only at the 10 s bound, with the challenge
// there all the same: even a slow machine stays far below that.
TEST_F(WidevineDecrypterTest, WaitOnEventsEndsWhenTheCdmAnswers) {
    struct Row {
        const char* name;
        int reply;
        bool created;
    };
    const Row rows[] = {
        {"challenge in the call", kFakeCdmReplyInCall, true},
        {"challenge from a CDM thread", kFakeCdmReplyFromThread, true},
        {"request rejected", kFakeCdmReplyRejected, false},
    };
    media::CdmConfig stepless;
    stepless.challengePollStep = std::chrono::nanoseconds::zero();
    struct Client {
        const char* name;
        bool hello;
        media::CdmConfig config;
    };
    // Hello last: it cannot be taken back.
    for (const Client& client : {Client{"no steps", false, stepless}, Client{"Hello", true, {}}}) {
        if (client.hello) {
            features_.sayHello(wire::kProtocolRevision);
        }
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << client.name << ", " << row.name);
            cdm_->reset();
            newContext(FAKE_CDM_PATH, client.config);
            replyWith(row.reply, text("license request"));
            WidevineDecrypter* decrypter = nullptr;
            const auto start = std::chrono::steady_clock::now();
            const Output output = capture([&] { decrypter = create(kKeyId); });
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
            ASSERT_EQ(decrypter != nullptr, row.created);
            EXPECT_EQ(context_->client()->decrypters().size(), row.created ? 1u : 0u);
            if (row.created) {
                EXPECT_EQ(decrypter->sessionId(), "fake-session-1");
                EXPECT_EQ(decrypter->challenge(), text("license request"));
                EXPECT_NE(output.out.find("Challenge ready!\n"), std::string::npos) << output.out;
            }
        }
    }
}

TEST_F(WidevineDecrypterTest, ChallengeSizeMustFitTheReply) {
    struct Row {
        uint32_t size;
        bool created;
    };
    const Row rows[] = {{65535, true}, {65536, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.size << " bytes");
        cdm_->reset();
        newContext();
        replyWith(kFakeCdmReplyInCall, Bytes(row.size, 0x43));
        WidevineDecrypter* decrypter = nullptr;
        const Output output = capture([&] { decrypter = create(kKeyId); });
        EXPECT_EQ(decrypter != nullptr, row.created);
        EXPECT_EQ(context_->client()->decrypters().size(), row.created ? 1u : 0u);
        if (!row.created) {
            EXPECT_NE(output.err.find(std::to_string(row.size)), std::string::npos) << output.err;
            EXPECT_EQ(output.out.find("Challenge ready!"), std::string::npos);
            // The session the CDM opened is closed again.
            const FakeCdmCall* close = lastCall("CloseSession");
            ASSERT_NE(close, nullptr);
            EXPECT_EQ(sessionOf(*close), "fake-session-1");
        }
    }
}

// The one slow test: the wait for a challenge that never comes is bounded (10 s).
TEST_F(WidevineDecrypterTest, DecrypterThatGivesUpLeavesTheList) {
    replyWith(kFakeCdmReplyNever, {});
    WidevineDecrypter* abandoned = nullptr;
    const Output output = capture([&] { abandoned = create(text("kid-never")); });
    EXPECT_EQ(abandoned, nullptr);
    EXPECT_TRUE(context_->client()->decrypters().empty());
    EXPECT_EQ(context_->findDecrypter(text("kid-never")), nullptr);
    EXPECT_EQ(output.out.find("Challenge ready!"), std::string::npos);

    // The next session the CDM opens belongs to the next decrypter.
    replyWith(kFakeCdmReplyInCall, text("second"));
    WidevineDecrypter* next = create(text("kid-next"));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->sessionId(), "fake-session-2");
    EXPECT_EQ(next->challenge(), text("second"));
    EXPECT_EQ(context_->findDecrypter(text("kid-next")), next);
}

TEST_F(WidevineDecrypterTest, ARejectedRequestEndsTheWaitAtOnce) {
    replyWith(kFakeCdmReplyRejected, {});
    WidevineDecrypter* refused = nullptr;
    const auto start = std::chrono::steady_clock::now();
    capture([&] { refused = create(text("kid-refused")); });
    // The wait for a challenge that never comes is 10 s; a rejection ends it
    // after one step, so even a slow machine stays far below.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(refused, nullptr);
    EXPECT_TRUE(context_->client()->decrypters().empty());
}

TEST_F(WidevineDecrypterTest, PromiseIdsCountPerDecrypter) {
    WidevineDecrypter* first = create(text("kid-1"));
    ASSERT_NE(first, nullptr);
    first->updateSession(text("license"));
    ASSERT_NE(create(text("kid-2")), nullptr);
    const Output output = capture([&] { context_.reset(); });
    EXPECT_EQ(output.out,
              "Destroying Decrypter Session!\n"
              "Destroying Decrypter Session!\n");

    std::vector<uint32_t> requests;
    for (const FakeCdmCall* call : fakeCdmCalls(*cdm_, "CreateSessionAndGenerateRequest")) {
        requests.push_back(call->promise_id);
    }
    EXPECT_EQ(requests, (std::vector<uint32_t>{1, 1}));

    const FakeCdmCall* update = lastCall("UpdateSession");
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->promise_id, 2u);
    EXPECT_EQ(sessionOf(*update), "fake-session-1");
    EXPECT_EQ(fakeCdmBytes(update->bytes, update->bytes_size), text("license"));

    const auto closes = fakeCdmCalls(*cdm_, "CloseSession");
    ASSERT_EQ(closes.size(), 2u);
    EXPECT_EQ(closes[0]->promise_id, 3u);
    EXPECT_EQ(sessionOf(*closes[0]), "fake-session-1");
    EXPECT_EQ(closes[1]->promise_id, 2u);
    EXPECT_EQ(sessionOf(*closes[1]), "fake-session-2");
}

// Registry --------------------------------------------------------------------------

TEST_F(WidevineDecrypterTest, FindDecrypterWantsTheWholeKeyId) {
    WidevineDecrypter* first = create(kKeyId);
    WidevineDecrypter* other = create(text("another kid"));
    // The registry itself does not refuse a second one; lookups find the oldest.
    WidevineDecrypter* duplicate = create(kKeyId);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(duplicate, nullptr);
    EXPECT_EQ(context_->findDecrypter(kKeyId), first);
    EXPECT_EQ(context_->findDecrypter(text("another kid")), other);

    Bytes longer = kKeyId;
    longer.push_back(0);
    const Bytes prefix(kKeyId.begin(), kKeyId.end() - 1);
    EXPECT_EQ(context_->findDecrypter({}), nullptr);
    EXPECT_EQ(context_->findDecrypter(longer), nullptr);
    EXPECT_EQ(context_->findDecrypter(prefix), nullptr);
}

TEST_F(WidevineDecrypterTest, CreateDecrypterRefusesWhatCannotWork) {
    struct Row {
        const char* name;
        const char* library;
        Bytes keyId;
        Bytes pssh;
    };
    const Row rows[] = {
        {"empty key id", FAKE_CDM_PATH, {}, kPssh},
        {"empty pssh", FAKE_CDM_PATH, kKeyId, {}},
        {"no CDM", "/nonexistent/libfakecdm.so", kKeyId, kPssh},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        cdm_->reset();
        capture([&] { newContext(row.library); });
        EXPECT_EQ(create(row.keyId, row.pssh), nullptr);
        EXPECT_TRUE(context_->client()->decrypters().empty());
        EXPECT_TRUE(fakeCdmCalls(*cdm_, "CreateSessionAndGenerateRequest").empty());
        EXPECT_EQ(context_->findDecrypter(row.keyId), nullptr);
    }
}

// Key statuses ---------------------------------------------------------------------

TEST_F(WidevineDecrypterTest, KeyIsUsableWhenItsLastReportSaysSo) {
    struct Row {
        const char* name;
        std::vector<cdm::KeyStatus> reports;  // one license each, for kKeyId
        bool usable;
    };
    const Row rows[] = {
        {"never reported", {}, false},
        {"pending", {cdm::kStatusPending}, false},
        {"usable", {cdm::kUsable}, true},
        {"pending, then usable", {cdm::kStatusPending, cdm::kUsable}, true},
        {"usable, then expired", {cdm::kUsable, cdm::kExpired}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        cdm_->reset();
        newContext();
        WidevineDecrypter* decrypter = create(kKeyId);
        ASSERT_NE(decrypter, nullptr);
        for (cdm::KeyStatus status : row.reports) {
            const cdm::KeyInformation key{kKeyId.data(), static_cast<uint32_t>(kKeyId.size()),
                                          status, 0};
            cdm_->reportKeysOnUpdate(&key, 1);
            decrypter->updateSession(text("license"));
        }
        EXPECT_EQ(decrypter->isKeyUsable(kKeyId), row.usable);
    }
}

TEST_F(WidevineDecrypterTest, KeyUsableOnlyForTheDecrypterWhoseSessionReportedIt) {
    WidevineDecrypter* first = create(text("kid-1"));
    WidevineDecrypter* second = create(text("kid-2"));
    ASSERT_NE(second, nullptr);
    const Bytes otherKey = text("second key of the license");
    const cdm::KeyInformation keys[] = {
        {kKeyId.data(), static_cast<uint32_t>(kKeyId.size()), cdm::kUsable, 0},
        {otherKey.data(), static_cast<uint32_t>(otherKey.size()), cdm::kOutputRestricted, 9},
    };
    cdm_->reportKeysOnUpdate(keys, 2);
    first->updateSession(text("license"));
    EXPECT_TRUE(first->isKeyUsable(kKeyId));
    EXPECT_FALSE(first->isKeyUsable(otherKey));
    EXPECT_FALSE(second->isKeyUsable(kKeyId));
}

// Decryption ---------------------------------------------------------------------------

class DecryptTest : public WidevineDecrypterTest {
protected:
    void SetUpWithCdm() override {
        WidevineDecrypterTest::SetUpWithCdm();
        decrypter_ = create(kKeyId);
        ASSERT_NE(decrypter_, nullptr);
        for (size_t i = 0; i < sample_.size(); ++i) {
            sample_[i] = static_cast<uint8_t>(i);
        }
    }

    WidevineDecrypter* decrypter_ = nullptr;
    Bytes sample_ = Bytes(100);
    const Bytes iv_ = fromHex("a0a1a2a3 a4a5a6a7 a8a9aaab acadaeaf");
};

TEST_F(DecryptTest, SubsampleTableReachesTheCdmAndTheSampleIsDecryptedInPlace) {
    struct Row {
        const char* name;
        uint16_t count;
        std::vector<uint32_t> clear;
        std::vector<uint32_t> cipher;
        std::vector<Subsample> expected;
    };
    const Row rows[] = {
        {"count 0: all encrypted", 0, {}, {}, {{0, 100}}},
        {"one subsample", 1, {16}, {84}, {{16, 84}}},
        {"all clear", 1, {100}, {0}, {{100, 0}}},
        {"lists longer than the count", 2, {10, 20, 999}, {40, 30, 999}, {{10, 40}, {20, 30}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes sample = sample_;
        const Output output = capture([&] {
            EXPECT_TRUE(decryptSample(*decrypter_, sample.data(), 100, iv_, row.count, row.clear,
                                      row.cipher));
        });
        EXPECT_EQ(output.out, "");
        const FakeCdmCall* call = lastCall("Decrypt");
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(subsamplesOf(*call), row.expected);
        EXPECT_EQ(call->data_pointer, sample.data());
        EXPECT_EQ(fakeCdmBytes(call->bytes, call->bytes_size), sample_);
        EXPECT_EQ(fakeCdmBytes(call->iv, call->iv_size), iv_);
        EXPECT_EQ(fakeCdmBytes(call->key_id, call->key_id_size), kKeyId);
        EXPECT_EQ(call->timestamp, 0);

        // The fake's output (cipher bytes inverted) lands in the caller's memory.
        Bytes expected = sample_;
        size_t at = 0;
        for (const Subsample& entry : row.expected) {
            at += entry.clear;
            for (uint32_t i = 0; i < entry.cipher; ++i, ++at) {
                expected[at] ^= 0xFF;
            }
        }
        EXPECT_EQ(toHex(sample), toHex(expected));
    }
}

TEST_F(DecryptTest, TableThatDoesNotDescribeTheSampleIsRefused) {
    struct Row {
        const char* name;
        uint16_t count;
        std::vector<uint32_t> clear;
        std::vector<uint32_t> cipher;
    };
    const Row rows[] = {
        {"no lists", 1, {}, {}},
        {"clear list short", 2, {50}, {25, 25}},
        {"cipher list short", 2, {50, 0}, {50}},
        {"total short", 1, {10}, {80}},
        {"total long", 1, {10}, {100}},
        {"total wraps at 32 bits", 1, {0xFFFFFFFFu}, {101}},
        {"total wraps over rows", 2, {0x80000000u, 0x80000000u}, {50, 50}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes sample = sample_;
        bool result = true;
        const Output output = capture([&] {
            result = decryptSample(*decrypter_, sample.data(), 100, iv_, row.count, row.clear,
                                   row.cipher);
        });
        EXPECT_FALSE(result);
        EXPECT_EQ(output.out, "");
        EXPECT_EQ(output.err, "");
        EXPECT_TRUE(fakeCdmCalls(*cdm_, "Decrypt").empty());
        EXPECT_EQ(sample, sample_);
    }
}

TEST_F(WidevineDecrypterTest, KeyIdGoesWithItsOwnLength) {
    for (size_t size : {1u, 8u, 16u, 20u}) {
        SCOPED_TRACE(testing::Message() << size << "-byte default key id");
        Bytes keyId(size);
        for (size_t i = 0; i < size; ++i) {
            keyId[i] = static_cast<uint8_t>(0xD0 + i);
        }
        WidevineDecrypter* decrypter = create(keyId);
        ASSERT_NE(decrypter, nullptr);
        uint8_t byte = 0;
        ASSERT_TRUE(decryptSample(*decrypter, &byte, 1, Bytes(16), 0, {}, {}));
        const FakeCdmCall* call = lastCall("Decrypt");
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->key_id_size, size);
        EXPECT_EQ(fakeCdmBytes(call->key_id, call->key_id_size), keyId);
    }
}

TEST_F(DecryptTest, ProbeDecryptsOneClearByteAndReportsAFailingStatus) {
    struct Row {
        cdm::Status status;
        bool result;
        const char* out;
    };
    const Row rows[] = {
        {cdm::kSuccess, true, ""},
        {cdm::kNoKey, false, "WidevineDecrypter::decrypt failed 2\n"},
        {cdm::kDecryptError, false, "WidevineDecrypter::decrypt failed 4\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "status " << row.status);
        cdm_->scriptDecrypt(row.status, true, 0, true);
        bool result = !row.result;
        const Output output = capture([&] { result = decrypter_->probeDecrypt(); });
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(output.out, row.out);
        const FakeCdmCall* call = lastCall("Decrypt");
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(fakeCdmBytes(call->bytes, call->bytes_size), Bytes{0});
        EXPECT_EQ(fakeCdmBytes(call->iv, call->iv_size), Bytes(16, 0));
        EXPECT_EQ(subsamplesOf(*call), (std::vector<Subsample>{{1, 0}}));
        EXPECT_EQ(fakeCdmBytes(call->key_id, call->key_id_size), kKeyId);
    }
}

}  // namespace
