// WidevineAdapterClient: routing CDM events to decrypters, its log lines and
// the output buffer. The decrypters here are registered by hand, without a
// session request, so each test chooses their session ids.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cdm/CdmAdapterClient.h"
#include "decrypt/WidevineAdapterClient.h"
#include "decrypt/WidevineDecrypter.h"
#include "protocol/Bytes.h"
#include "tests/fakecdm/FakeCdmControl.h"
#include "tests/fakecdm/FakeCdmTest.h"
#include "tests/support/CapturedOutput.h"

namespace {

using testing_support::capture;
using testing_support::Output;

// This is the capacity of `output_`. AllocateBuffer hands out this whole buffer, whatever size is
// asked for.
constexpr uint32_t kOutputCapacity = 5242880;
// This is the stderr line printed when no decrypter takes an event.
constexpr char kNoDecrypterLine[] =
    "[CDMMessage] No valid decrypter available! (should not happen)\n";

Bytes text(const std::string& value) {
    // Copies the characters without a terminating NUL, so the bytes match what the session ids and
    // payloads in these tests compare against.
    return Bytes(value.begin(), value.end());
}

class WidevineAdapterClientTest : public FakeCdmTest {
protected:
    void SetUpWithCdm() override {
        // The client loads the fake CDM with a nonexistent profile directory and writes output
        // into `output_`. isValid is asserted so that every test starts with the library loaded.
        client_ = std::make_shared<WidevineAdapterClient>(FAKE_CDM_PATH, "/nonexistent/",
                                                          output_.data(), kOutputCapacity);
        ASSERT_TRUE(client_->isValid());
    }

    WidevineDecrypter* add(const std::string& defaultKeyId) {
        // The client takes ownership of the decrypter. The returned pointer stays usable for as
        // long as `client_` lives.
        return client_->addDecrypter(
            std::make_unique<WidevineDecrypter>(*client_, text(defaultKeyId)));
    }

    // A decrypter that has adopted `session`, as after its first event.
    WidevineDecrypter* addWithSession(const std::string& defaultKeyId, const std::string& session) {
        WidevineDecrypter* decrypter = add(defaultKeyId);
        // A newest decrypter that has no session adopts the session of whatever event comes first,
        // so this event only binds the session.
        event(session, media::kSessionClosed);
        EXPECT_EQ(decrypter->sessionId(), session);
        return decrypter;
    }

    void event(const std::string& session,
               uint32_t type,
               const Bytes& data = {},
               uint32_t status = 0) {
        // The captured output is dropped, which keeps the routing tests quiet. `eventOutput` makes
        // the same call but returns what was printed.
        capture([&] {
            client_->OnCDMMessage(session.data(), static_cast<uint32_t>(session.size()),
                                  static_cast<media::CDMMessageType>(type), data.data(),
                                  static_cast<uint32_t>(data.size()), status);
        });
    }

    Output eventOutput(const std::string& session,
                       uint32_t type,
                       const Bytes& data = {},
                       uint32_t status = 0) {
        return capture([&] {
            client_->OnCDMMessage(session.data(), static_cast<uint32_t>(session.size()),
                                  static_cast<media::CDMMessageType>(type), data.data(),
                                  static_cast<uint32_t>(data.size()), status);
        });
    }

    // AllocateBuffer must return this buffer's own address (checked in
    // AllocateBufferIsAlwaysTheWholeOutputRegion).
    std::vector<uint8_t> output_ = std::vector<uint8_t>(kOutputCapacity);
    std::shared_ptr<WidevineAdapterClient> client_;
};

TEST_F(WidevineAdapterClientTest, ConstructionReportsALibraryThatDoesNotLoad) {
    struct Row {
        const char* path;
        bool valid;
        const char* out;
    };
    const Row rows[] = {
        {FAKE_CDM_PATH, true, ""},
        {"/nonexistent/libfakecdm.so", false, "Error: Could not initialize drm library!\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        std::shared_ptr<WidevineAdapterClient> client;
        const Output output = capture([&] {
            client = std::make_shared<WidevineAdapterClient>(row.path, "/nonexistent/",
                                                             output_.data(), kOutputCapacity);
        });
        EXPECT_EQ(client->isValid(), row.valid);
        EXPECT_EQ(output.out, row.out);
        EXPECT_EQ(output.err, "");
    }
}

TEST_F(WidevineAdapterClientTest, NewestDecrypterWithoutSessionAdoptsAnyEvent) {
    // Every kind, the unknown 7 included, and even an event of an older session.
    for (uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u, 7u}) {
        SCOPED_TRACE(testing::Message() << "kind " << type);
        WidevineDecrypter* older = addWithSession("kid-old-" + std::to_string(type), "s-old");
        WidevineDecrypter* newest = add("kid-new-" + std::to_string(type));
        event("s-old", type, text("body"), 0);
        EXPECT_EQ(newest->sessionId(), "s-old");
        EXPECT_EQ(older->sessionId(), "s-old");
        EXPECT_TRUE(older->challenge().empty());
    }
}

TEST_F(WidevineAdapterClientTest, RoutesBySessionIdNearestTheEndFirst) {
    WidevineDecrypter* first = addWithSession("kid-1", "s-a");
    WidevineDecrypter* second = addWithSession("kid-2", "s-b");
    // Two decrypters now share "s-a". The search starts from the most recently added, so `third`
    // receives "for a" and `first` gets nothing.
    WidevineDecrypter* third = addWithSession("kid-3", "s-a");
    event("s-a", media::kSessionMessage, text("for a"));
    event("s-b", media::kSessionMessage, text("for b"));
    EXPECT_TRUE(first->challenge().empty());
    EXPECT_EQ(second->challenge(), text("for b"));
    EXPECT_EQ(third->challenge(), text("for a"));
    // Same length, other bytes; and a prefix: no match.
    const Output other = eventOutput("s-c", media::kSessionMessage, text("x"));
    const Output prefix = eventOutput("s-", media::kSessionMessage, text("x"));
    EXPECT_EQ(other.err, kNoDecrypterLine);
    EXPECT_EQ(prefix.err, kNoDecrypterLine);
}

TEST_F(WidevineAdapterClientTest, SessionMessagesReplaceTheChallenge) {
    WidevineDecrypter* decrypter = addWithSession("kid", "s-1");
    event("s-1", media::kSessionMessage, text("first request"));
    EXPECT_EQ(decrypter->challenge(), text("first request"));
    event("s-1", media::kSessionMessage, text("renewal"));
    EXPECT_EQ(decrypter->challenge(), text("renewal"));
    // An empty message clears the challenge; it does not keep the previous one.
    event("s-1", media::kSessionMessage, {});
    EXPECT_TRUE(decrypter->challenge().empty());
}

TEST_F(WidevineAdapterClientTest, KeysChangeUpdatesAKnownKeyOrAppendsANewOne) {
    WidevineDecrypter* decrypter = addWithSession("kid", "s-1");
    const Bytes keyA = text("key-a");
    const Bytes keyB = text("key-b");
    // For key changes, the data is the key id and `status` is that key's new status. After the
    // first two events, A is pending (not usable) and B is usable. After the next two, the entries
    // are updated in place, so A is usable and B is expired.
    event("s-1", media::kSessionKeysChange, keyA, cdm::kStatusPending);
    event("s-1", media::kSessionKeysChange, keyB, cdm::kUsable);
    EXPECT_FALSE(decrypter->isKeyUsable(keyA));
    EXPECT_TRUE(decrypter->isKeyUsable(keyB));
    event("s-1", media::kSessionKeysChange, keyA, cdm::kUsable);
    event("s-1", media::kSessionKeysChange, keyB, cdm::kExpired);
    EXPECT_TRUE(decrypter->isKeyUsable(keyA));
    EXPECT_FALSE(decrypter->isKeyUsable(keyB)) << "the old status was kept beside the new one";
    // "key-" is a prefix of both key ids and matches neither.
    EXPECT_FALSE(decrypter->isKeyUsable(text("key-")));
}

TEST_F(WidevineAdapterClientTest, EventLineNamesTheKind) {
    struct Row {
        uint32_t type;
        Bytes data;
        uint32_t status;
        const char* out;
    };
    const Row rows[] = {
        {0, {}, 0, "[CDMMessage] Session: s-1 Msg: kError DataSize: 0 Status: 0\n"},
        {1, text("hello"), 0,
         "[CDMMessage] Session: s-1 Msg: kSessionMessage DataSize: 5 Status: 0\n"},
        {2, {}, 0, "[CDMMessage] Session: s-1 Msg: kSessionExpired DataSize: 0 Status: 0\n"},
        {3, Bytes(16, 0xAA), 4294967295u,
         "[CDMMessage] Session: s-1 Msg: kSessionKeysChange DataSize: 16 Status: 4294967295\n"},
        {4, {}, 0, "[CDMMessage] Session: s-1 Msg: kSessionClosed DataSize: 0 Status: 0\n"},
        {5, {}, 0, "[CDMMessage] Session: s-1 Msg: kLegacySessionError DataSize: 0 Status: 0\n"},
    };
    // A decrypter on "s-1" makes every event routable, so no error line is mixed into the output.
    addWithSession("kid", "s-1");
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "kind " << row.type);
        const Output output = eventOutput("s-1", row.type, row.data, row.status);
        EXPECT_EQ(output.out, row.out);
        EXPECT_EQ(output.err, "");
    }
}

TEST_F(WidevineAdapterClientTest, UnknownKindPrintsAndStoresNothing) {
    WidevineDecrypter* decrypter = addWithSession("kid", "s-1");
    event("s-1", media::kSessionMessage, text("challenge"));
    // Kind 7 falls outside 0 to 5. Nothing is printed, the stored challenge is unchanged, and no
    // key is recorded from the payload.
    const Output known = eventOutput("s-1", 7, text("not a challenge"), 0);
    EXPECT_EQ(known.out, "");
    EXPECT_EQ(known.err, "");
    EXPECT_EQ(decrypter->challenge(), text("challenge"));
    EXPECT_FALSE(decrypter->isKeyUsable(text("not a challenge")));

    // Adoption still happens, silently.
    WidevineDecrypter* newest = add("kid-2");
    // A new sessionless decrypter still adopts "s-2" from an unknown kind, without storing the
    // payload as a challenge.
    const Output adopted = eventOutput("s-2", 7, text("x"), 0);
    EXPECT_EQ(newest->sessionId(), "s-2");
    EXPECT_TRUE(newest->challenge().empty());
    EXPECT_EQ(adopted.out, "");
    EXPECT_EQ(adopted.err, "");
}

TEST_F(WidevineAdapterClientTest, EventWithoutADecrypterPrintsOnlyTheErrorLine) {
    // With no decrypter registered, only the error line appears. The event line on stdout is not
    // printed either.
    const Output output = eventOutput("s-1", media::kSessionMessage, text("challenge"));
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, kNoDecrypterLine);
}

TEST_F(WidevineAdapterClientTest, AllocateBufferIsAlwaysTheWholeOutputRegion) {
    // Requests of 0 bytes and of 10000000 bytes (beyond the capacity) both return the same buffer
    // object over `output_`, with full capacity. The requested size is ignored.
    cdm::Buffer* small = client_->AllocateBuffer(0);
    cdm::Buffer* large = client_->AllocateBuffer(10000000);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small, large);
    EXPECT_EQ(small->Capacity(), kOutputCapacity);
    EXPECT_EQ(small->Data(), output_.data());
    // The CDM releasing it must not spoil it for the next frame.
    small->SetSize(100);
    // After SetSize and Destroy, the next allocation returns the same object with the same data
    // pointer and capacity, so Destroy does not free it.
    small->Destroy();
    cdm::Buffer* again = client_->AllocateBuffer(1);
    EXPECT_EQ(again, small);
    EXPECT_EQ(again->Data(), output_.data());
    EXPECT_EQ(again->Capacity(), kOutputCapacity);
}

TEST_F(WidevineAdapterClientTest, CdmLogLinesArePrefixed) {
    const Output output = capture([&] { client_->CDMLog("x"); });
    // CDM log text goes to stdout with a "[CDM] " prefix and a newline.
    EXPECT_EQ(output.out, "[CDM] x\n");
    EXPECT_EQ(output.err, "");
}

TEST_F(WidevineAdapterClientTest, SessionsClosedDuringTeardownReachNoDecrypter) {
    // The CDM reports each close before CloseSession returns, while the
    // client is destroying its decrypters one by one.
    cdm_->reportCloseInCall(true);
    addWithSession("kid-1", "s-1");
    addWithSession("kid-2", "s-2");
    addWithSession("kid-3", "s-3");
    // With close reports enabled, resetting `client_` closes three sessions. No event line and no
    // error line appear, so those close events reach no decrypter and no adoption takes place.
    const Output output = capture([&] { client_.reset(); });
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(output.out.find("[CDMMessage]"), std::string::npos) << output.out;

    std::vector<std::string> closed;
    for (const FakeCdmCall* call : fakeCdmCalls(*cdm_, "CloseSession")) {
        // A recorded session id is a pointer plus a size, so each one is copied into a string.
        // CloseSession follows the order in which the decrypters were added: s-1, s-2, s-3.
        closed.emplace_back(call->session_id, call->session_id_size);
    }
    EXPECT_EQ(closed, (std::vector<std::string>{"s-1", "s-2", "s-3"}));
    // The adapter goes after its decrypters.
    EXPECT_EQ(fakeCdmTrace(*cdm_).back(), "DeinitializeCdmModule");
}

}  // namespace
