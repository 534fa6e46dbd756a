// The closed CDM calls our host objects, and we call it, purely by vtable
// slot. These tables pin every method of our interface declarations to the
// slot the library was built with; a method out of order would compile and
// then call the wrong function at run time.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cdm/ContentDecryptionModule.h"

namespace {

// A pointer to a virtual member function carries the method's byte offset in
// the vtable. Itanium (x86_64): ptr = 1 + offset, adj = this-adjustment.
// ARM, 32- and 64-bit alike: ptr = offset, adj = 2 * this-adjustment + 1 (the
// low bit marks virtual, since ARM code addresses use every bit of ptr).
struct MemberPointerWords {
    intptr_t ptr;
    ptrdiff_t adj;
};

// Returns the vtable slot of `method`, or -1 when it is not a virtual of the
// class's primary vtable.
template <typename Method>
int vtableSlot(Method method) {
    static_assert(sizeof(Method) == sizeof(MemberPointerWords));
    MemberPointerWords words;
    std::memcpy(&words, &method, sizeof(words));
#if defined(__arm__) || defined(__aarch64__)
    if ((words.adj & 1) == 0 || (words.adj >> 1) != 0) {
        return -1;
    }
    const intptr_t offset = words.ptr;
#elif defined(__x86_64__)
    if ((words.ptr & 1) == 0 || words.adj != 0) {
        return -1;
    }
    const intptr_t offset = words.ptr - 1;
#else
#error "member pointer layout only known for ARM, aarch64 and x86_64"
#endif
    if (offset % static_cast<intptr_t>(sizeof(void*)) != 0) {
        return -1;
    }
    return static_cast<int>(offset / static_cast<intptr_t>(sizeof(void*)));
}

// A virtual added by a derived class lands right after every entry of the
// base, so its slot is the base's vtable length.
template <typename Interface>
struct VtableEnd : Interface {
    virtual void pastTheEnd() = 0;
};

struct SlotRow {
    const char* method;
    int actual;
    int expected;
};

#define SLOT(method, expected)                            \
    SlotRow {                                             \
#method, vtableSlot(&Interface::method), expected \
    }

// The rows list every ordinary method; the destructor's two entries
// (complete-object, then deleting) must follow the last of them.
template <typename Interface>
void expectSlots(const std::vector<SlotRow>& rows) {
    for (const SlotRow& row : rows) {
        SCOPED_TRACE(row.method);
        EXPECT_EQ(row.actual, row.expected);
    }
    EXPECT_EQ(vtableSlot(&VtableEnd<Interface>::pastTheEnd), static_cast<int>(rows.size()) + 2)
        << "methods missing from the table, or the destructor is not declared last";
}

TEST(CdmInterfaceTest, ContentDecryptionModule8Slots) {
    using Interface = cdm::ContentDecryptionModule_8;
    expectSlots<Interface>({
        SLOT(Initialize, 0),
        SLOT(SetServerCertificate, 1),
        SLOT(CreateSessionAndGenerateRequest, 2),
        SLOT(LoadSession, 3),
        SLOT(UpdateSession, 4),
        SLOT(CloseSession, 5),
        SLOT(RemoveSession, 6),
        SLOT(TimerExpired, 7),
        SLOT(Decrypt, 8),
        SLOT(InitializeAudioDecoder, 9),
        SLOT(InitializeVideoDecoder, 10),
        SLOT(DeinitializeDecoder, 11),
        SLOT(ResetDecoder, 12),
        SLOT(DecryptAndDecodeFrame, 13),
        SLOT(DecryptAndDecodeSamples, 14),
        SLOT(OnPlatformChallengeResponse, 15),
        SLOT(OnQueryOutputProtectionStatus, 16),
        SLOT(Destroy, 17),
    });
}

// CDM_9 and CDM_10 differ only in parameter types; CDM_11 is CDM_10 again.
template <typename Interface>
void expectCdm9Slots() {
    expectSlots<Interface>({
        SLOT(Initialize, 0),
        SLOT(GetStatusForPolicy, 1),
        SLOT(SetServerCertificate, 2),
        SLOT(CreateSessionAndGenerateRequest, 3),
        SLOT(LoadSession, 4),
        SLOT(UpdateSession, 5),
        SLOT(CloseSession, 6),
        SLOT(RemoveSession, 7),
        SLOT(TimerExpired, 8),
        SLOT(Decrypt, 9),
        SLOT(InitializeAudioDecoder, 10),
        SLOT(InitializeVideoDecoder, 11),
        SLOT(DeinitializeDecoder, 12),
        SLOT(ResetDecoder, 13),
        SLOT(DecryptAndDecodeFrame, 14),
        SLOT(DecryptAndDecodeSamples, 15),
        SLOT(OnPlatformChallengeResponse, 16),
        SLOT(OnQueryOutputProtectionStatus, 17),
        SLOT(OnStorageId, 18),
        SLOT(Destroy, 19),
    });
}

TEST(CdmInterfaceTest, ContentDecryptionModule9Slots) {
    expectCdm9Slots<cdm::ContentDecryptionModule_9>();
}

TEST(CdmInterfaceTest, ContentDecryptionModule10Slots) {
    expectCdm9Slots<cdm::ContentDecryptionModule_10>();
}

TEST(CdmInterfaceTest, ContentDecryptionModule11Slots) {
    expectCdm9Slots<cdm::ContentDecryptionModule_11>();
}

TEST(CdmInterfaceTest, Host8Slots) {
    using Interface = cdm::Host_8;
    expectSlots<Interface>({
        SLOT(Allocate, 0),
        SLOT(SetTimer, 1),
        SLOT(GetCurrentWallTime, 2),
        SLOT(OnResolveNewSessionPromise, 3),
        SLOT(OnResolvePromise, 4),
        SLOT(OnRejectPromise, 5),
        SLOT(OnSessionMessage, 6),
        SLOT(OnSessionKeysChange, 7),
        SLOT(OnExpirationChange, 8),
        SLOT(OnSessionClosed, 9),
        SLOT(OnLegacySessionError, 10),
        SLOT(SendPlatformChallenge, 11),
        SLOT(EnableOutputProtection, 12),
        SLOT(QueryOutputProtectionStatus, 13),
        SLOT(OnDeferredInitializationDone, 14),
        SLOT(CreateFileIO, 15),
    });
}

TEST(CdmInterfaceTest, Host9Slots) {
    using Interface = cdm::Host_9;
    expectSlots<Interface>({
        SLOT(Allocate, 0),
        SLOT(SetTimer, 1),
        SLOT(GetCurrentWallTime, 2),
        SLOT(OnResolveKeyStatusPromise, 3),
        SLOT(OnResolveNewSessionPromise, 4),
        SLOT(OnResolvePromise, 5),
        SLOT(OnRejectPromise, 6),
        SLOT(OnSessionMessage, 7),
        SLOT(OnSessionKeysChange, 8),
        SLOT(OnExpirationChange, 9),
        SLOT(OnSessionClosed, 10),
        SLOT(SendPlatformChallenge, 11),
        SLOT(EnableOutputProtection, 12),
        SLOT(QueryOutputProtectionStatus, 13),
        SLOT(OnDeferredInitializationDone, 14),
        SLOT(CreateFileIO, 15),
        SLOT(RequestStorageId, 16),
    });
}

// Host_10's methods, which Host_11 keeps in the same slots.
template <typename Interface>
std::vector<SlotRow> host10Rows() {
    return {
        SLOT(Allocate, 0),
        SLOT(SetTimer, 1),
        SLOT(GetCurrentWallTime, 2),
        SLOT(OnInitialized, 3),
        SLOT(OnResolveKeyStatusPromise, 4),
        SLOT(OnResolveNewSessionPromise, 5),
        SLOT(OnResolvePromise, 6),
        SLOT(OnRejectPromise, 7),
        SLOT(OnSessionMessage, 8),
        SLOT(OnSessionKeysChange, 9),
        SLOT(OnExpirationChange, 10),
        SLOT(OnSessionClosed, 11),
        SLOT(SendPlatformChallenge, 12),
        SLOT(EnableOutputProtection, 13),
        SLOT(QueryOutputProtectionStatus, 14),
        SLOT(OnDeferredInitializationDone, 15),
        SLOT(CreateFileIO, 16),
        SLOT(RequestStorageId, 17),
    };
}

TEST(CdmInterfaceTest, Host10Slots) {
    expectSlots<cdm::Host_10>(host10Rows<cdm::Host_10>());
}

// Slot 18 of a Host_10 is its destructor: a version-11 CDM given one crashes.
TEST(CdmInterfaceTest, Host11Slots) {
    using Interface = cdm::Host_11;
    std::vector<SlotRow> rows = host10Rows<Interface>();
    rows.push_back(SLOT(ReportMetrics, 18));
    expectSlots<Interface>(rows);
}

TEST(CdmInterfaceTest, HostObjectSlots) {
    {
        SCOPED_TRACE("Buffer");
        using Interface = cdm::Buffer;
        expectSlots<Interface>({
            SLOT(Destroy, 0),
            SLOT(Capacity, 1),
            SLOT(Data, 2),
            SLOT(SetSize, 3),
            SLOT(Size, 4),
        });
    }
    {
        SCOPED_TRACE("DecryptedBlock");
        using Interface = cdm::DecryptedBlock;
        expectSlots<Interface>({
            SLOT(SetDecryptedBuffer, 0),
            SLOT(DecryptedBuffer, 1),
            SLOT(SetTimestamp, 2),
            SLOT(Timestamp, 3),
        });
    }
    {
        SCOPED_TRACE("VideoFrame");
        using Interface = cdm::VideoFrame;
        expectSlots<Interface>({
            SLOT(SetFormat, 0),
            SLOT(Format, 1),
            SLOT(SetSize, 2),
            SLOT(Size, 3),
            SLOT(SetFrameBuffer, 4),
            SLOT(FrameBuffer, 5),
            SLOT(SetPlaneOffset, 6),
            SLOT(PlaneOffset, 7),
            SLOT(SetStride, 8),
            SLOT(Stride, 9),
            SLOT(SetTimestamp, 10),
            SLOT(Timestamp, 11),
        });
    }
    {
        SCOPED_TRACE("AudioFrames");
        using Interface = cdm::AudioFrames;
        expectSlots<Interface>({
            SLOT(SetFrameBuffer, 0),
            SLOT(FrameBuffer, 1),
            SLOT(SetFormat, 2),
            SLOT(Format, 3),
        });
    }
    {
        SCOPED_TRACE("FileIO");
        using Interface = cdm::FileIO;
        expectSlots<Interface>({
            SLOT(Open, 0),
            SLOT(Read, 1),
            SLOT(Write, 2),
            SLOT(Close, 3),
        });
    }
}

TEST(CdmInterfaceTest, FileIOClientSlots) {
    using Interface = cdm::FileIOClient;
    expectSlots<Interface>({
        SLOT(OnOpenComplete, 0),
        SLOT(OnReadComplete, 1),
        SLOT(OnWriteComplete, 2),
    });
}

// The decoder itself: a non-virtual member and a virtual reached through a
// secondary base must not be mistaken for primary-vtable slots.
struct First {
    virtual ~First() {}
    virtual void a() {}
};
struct Second {
    virtual ~Second() {}
    virtual void b() {}
};
struct Both : First, Second {
    void plain() {}
};

TEST(CdmInterfaceTest, SlotDecoderRejectsNonPrimaryMembers) {
    EXPECT_EQ(vtableSlot(&First::a), 2);
    EXPECT_EQ(vtableSlot(&Both::plain), -1);
    EXPECT_EQ(vtableSlot(static_cast<void (Both::*)()>(&Second::b)), -1);
}

}  // namespace
