// What a frame's clear headers tell: whether it starts a group of pictures,
// and whether no later frame can refer to it.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "client/src/FrameKind.h"

namespace widevine {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kH264 = 2;
constexpr uint8_t kVp9 = 3;

struct KeyFrameCase {
    const char* name;
    uint8_t codec;
    Bytes frame;
    bool key;
};

// Test names list the case's name, not its bytes.
void PrintTo(const KeyFrameCase& c, std::ostream* os) {
    *os << c.name;
}

class KeyFrameTest : public ::testing::TestWithParam<KeyFrameCase> {};

TEST_P(KeyFrameTest, ReadsTheFirstSlice) {
    const KeyFrameCase& c = GetParam();
    EXPECT_EQ(isKeyFrame(c.codec, view(c.frame)), c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Frames,
    KeyFrameTest,
    ::testing::Values(
        // 4-byte lengths: AUD, SPS, then the slice decides.
        KeyFrameCase{"LengthsIdr",
                     kH264,
                     {0, 0, 0, 2, 0x09, 0xf0, 0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 3, 0x65, 0x88, 0x84},
                     true},
        KeyFrameCase{"LengthsNonIdr",
                     kH264,
                     {0, 0, 0, 2, 0x09, 0xf0, 0, 0, 0, 3, 0x41, 0x9a, 0x01},
                     false},
        // A first unit of 256 to 511 bytes begins 00 00 01: still lengths.
        KeyFrameCase{"LengthLooksLikeStartCode", kH264,
                     [] {
                         Bytes f = {0, 0, 1, 0, 0x06};
                         f.resize(4 + 256, 0xff);
                         f.insert(f.end(), {0, 0, 0, 2, 0x65, 0x88});
                         return f;
                     }(),
                     true},
        // A length running past the end stops the walk: no IDR found.
        KeyFrameCase{"LengthPastEnd",
                     kH264,
                     {0, 0, 0, 200, 0x06, 0x05, 0, 0, 0, 2, 0x65, 0x88},
                     false},
        KeyFrameCase{"AnnexBIdr",
                     kH264,
                     {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88},
                     true},
        // Bytes that look like an IDR start code after the first slice (in
        // its encrypted payload) do not count.
        KeyFrameCase{"AnnexBNonIdr", kH264, {0, 0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x65}, false},
        KeyFrameCase{"Empty", kH264, {}, false},
        // frame marker 2, profile 0, show_existing 0, frame_type 0.
        KeyFrameCase{"Vp9Key", kVp9, {0x82, 0x49, 0x83, 0x42}, true},
        KeyFrameCase{"Vp9Inter", kVp9, {0x86, 0x00}, false},
        KeyFrameCase{"Vp9ShowExisting", kVp9, {0x88}, false},
        // Profile 3 has a reserved bit before show_existing_frame.
        KeyFrameCase{"Vp9Profile3Key", kVp9, {0xb0}, true},
        KeyFrameCase{"Vp9BadMarker", kVp9, {0x02}, false}),
    [](const ::testing::TestParamInfo<KeyFrameCase>& info) {
        return std::string(info.param.name);
    });

struct DisposableCase {
    const char* name;
    uint8_t codec;
    Bytes frame;
    std::vector<Subsample> subsamples;
    bool disposable;
};

void PrintTo(const DisposableCase& c, std::ostream* os) {
    *os << c.name;
}

class DisposableFrameTest : public ::testing::TestWithParam<DisposableCase> {};

TEST_P(DisposableFrameTest, ReadsEverySliceInClearBytes) {
    const DisposableCase& c = GetParam();
    EXPECT_EQ(isDisposableFrame(c.codec, view(c.frame), view(c.subsamples)), c.disposable);
}

// Slice headers: 0x01 a non-reference slice, 0x21/0x41/0x61 reference ones
// (nal_ref_idc 1 to 3), 0x65 IDR; 0x06 SEI, 0x09 delimiter (never
// references, never slices).
INSTANTIATE_TEST_SUITE_P(
    Frames,
    DisposableFrameTest,
    ::testing::Values(
        DisposableCase{"NonReference",
                       kH264,
                       {0, 0, 0, 2, 0x09, 0xf0, 0, 0, 0, 2, 0x01, 0x9e},
                       {},
                       true},
        DisposableCase{"Reference", kH264, {0, 0, 0, 2, 0x21, 0x9a}, {}, false},
        DisposableCase{"Idr", kH264, {0, 0, 0, 2, 0x65, 0x88}, {}, false},
        // Two fields in one sample: the second is a reference.
        DisposableCase{"SecondSliceReference",
                       kH264,
                       {0, 0, 0, 2, 0x01, 0x9e, 0, 0, 0, 2, 0x41, 0x9a},
                       {},
                       false},
        DisposableCase{"TwoNonReferenceSlices",
                       kH264,
                       {0, 0, 0, 2, 0x01, 0x9e, 0, 0, 0, 2, 0x01, 0x9f},
                       {},
                       true},
        // A sample of SEI alone has no slice to tell.
        DisposableCase{"NoSlice", kH264, {0, 0, 0, 2, 0x06, 0x05}, {}, false},
        DisposableCase{"LengthPastEnd",
                       kH264,
                       {0, 0, 0, 2, 0x01, 0x9e, 0, 0, 0, 9, 0x01},
                       {},
                       false},
        DisposableCase{"Empty", kH264, {}, {}, false},
        // Encrypted: each unit's length and header lie in clear bytes.
        DisposableCase{"EncryptedPayloads",
                       kH264,
                       {0, 0, 0, 4, 0x01, 0x9e, 0xa1, 0xa2, 0, 0, 0, 4, 0x01, 0x9f, 0xb1, 0xb2},
                       {{6, 2}, {6, 2}},
                       true},
        // The second unit's header lies in encrypted bytes: it cannot be read.
        DisposableCase{"HeaderEncrypted",
                       kH264,
                       {0, 0, 0, 4, 0x01, 0x9e, 0xa1, 0xa2, 0, 0, 0, 4, 0x01, 0x9f, 0xb1, 0xb2},
                       {{6, 10}},
                       false},
        // Bytes past what the subsamples cover are not known to be clear.
        DisposableCase{"PastTheSubsamples",
                       kH264,
                       {0, 0, 0, 2, 0x01, 0x9e, 0, 0, 0, 2, 0x41, 0x9a},
                       {{6, 0}},
                       false},
        DisposableCase{"AnnexBNonReference",
                       kH264,
                       {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x01, 0x9e, 0x11},
                       {},
                       true},
        DisposableCase{"AnnexBReference", kH264, {0, 0, 0, 1, 0x61, 0x9a, 0x11}, {}, false},
        // A start code in encrypted bytes is ciphertext, not a unit.
        DisposableCase{"AnnexBStartCodeInCiphertext",
                       kH264,
                       {0, 0, 0, 1, 0x01, 0x9e, 0, 0, 1, 0x61, 0x22},
                       {{6, 5}},
                       true},
        DisposableCase{"AnnexBSecondSliceReference",
                       kH264,
                       {0, 0, 0, 1, 0x01, 0x9e, 0xc1, 0, 0, 1, 0x61, 0x9a, 0xc2},
                       {{7, 0}, {5, 1}},
                       false},
        DisposableCase{"Vp9", kVp9, {0x86, 0x00}, {}, false}),
    [](const ::testing::TestParamInfo<DisposableCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace widevine
