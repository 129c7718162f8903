// The committing primitive and the sealed-blob envelope: layout, the open
// checks in their order, and what damage each check catches.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/aead.h"
#include "protocol/context_labels.h"
#include "tests/protocol/sealed/sealed_test_util.h"

namespace zuvo {
namespace {
using namespace sealed_test;

const auto kKey = counting<32>(1);
const auto kOtherKey = counting<32>(2);
const auto kNonce = counting<24>(0x40);
const auto kVault = counting<16>(0xa0);
// A small cap keeps the bounds cheap to reach: at most 64 bytes of plaintext, so a declared length
// of at most 96 once the 32-byte commitment is added.
constexpr uint64_t kCap = 64;

// The sizes lie on both sides of the 64-byte ChaCha20 block, plus the empty input and a longer
// one.
TEST(SealedAead, SealedLengthIsPlaintextPlus32AndRoundTrips) {
  for (size_t n : {0u, 1u, 63u, 64u, 65u, 1000u}) {
    Bytes pt(n, 0x5a);
    auto s = aead_seal(kKey, kNonce, pt, bytes_of("aad"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), n + 32);
    auto o = aead_open(kKey, kNonce, *s, bytes_of("aad"));
    ASSERT_TRUE(o);
    EXPECT_TRUE(std::equal(pt.begin(), pt.end(), o->data()));
  }
}

TEST(SealedAead, OpenRefusesEveryAlteration) {
  Bytes pt = bytes_of("the root key, say");
  Bytes aad = bytes_of("context");
  auto s = *aead_seal(kKey, kNonce, pt, aad);
  EXPECT_FALSE(aead_open(kOtherKey, kNonce, s, aad));
  auto nonce2 = kNonce;
  nonce2[23] ^= 1;
  EXPECT_FALSE(aead_open(kKey, nonce2, s, aad));
  EXPECT_FALSE(aead_open(kKey, kNonce, s, bytes_of("contexT")));
  // Every byte is flipped in turn, so both the ciphertext and the 32-byte commitment behind it are
  // covered.
  for (size_t i = 0; i < s.size(); ++i) {
    Bytes t = s;
    t[i] ^= 0x80;
    EXPECT_FALSE(aead_open(kKey, kNonce, t, aad)) << "byte " << i;
  }
  EXPECT_FALSE(aead_open(kKey, kNonce, ByteView(s).first(s.size() - 1), aad));
  // 31 bytes cannot hold the commitment, so there is nothing to compare and the input is refused.
  EXPECT_FALSE(aead_open(kKey, kNonce, ByteView(s).first(31), aad));
}

// An empty sealed input is not the same as a sealed empty plaintext. The latter is 32 bytes, the
// commitment alone, and opens.
TEST(SealedAead, EmptySealedInputIsRefused) {
  EXPECT_FALSE(aead_open(kKey, kNonce, {}, {}));
  auto s = aead_seal(kKey, kNonce, {}, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 32u);
  EXPECT_TRUE(aead_open(kKey, kNonce, *s, {}));
}

// The layout is a 10-byte prefix, one form byte, the label length as two big-endian bytes, the
// label and the 16-byte vault id. For "chats-catalog" that is 10 + 1 + 2 + 13 + 16 = 42 bytes,
// with the label at offset 13 and the id at 26.
TEST(SealedEnvelope, AadFormsLayout) {
  Bytes a1 = blob_aad_v1("chats-catalog", kVault);
  ASSERT_EQ(a1.size(), 29u + 13u);
  EXPECT_EQ(std::string(a1.begin(), a1.begin() + 10), labels::kAadPrefixV1);
  EXPECT_EQ(a1[10], 1);
  EXPECT_EQ(a1[11], 0);
  EXPECT_EQ(a1[12], 13);
  EXPECT_EQ(std::string(a1.begin() + 13, a1.begin() + 26), "chats-catalog");
  EXPECT_TRUE(std::equal(kVault.begin(), kVault.end(), a1.begin() + 26));
  Bytes a2 = blob_aad_v2("chats-catalog", kVault);
  EXPECT_EQ(std::string(a2.begin(), a2.begin() + 10), labels::kAadPrefixV2);
  EXPECT_EQ(a2[10], 2);
  EXPECT_NE(a1, a2);
}

TEST(SealedEnvelope, PerKindAadBuildersHaveTheirLengths) {
  KdfParams kdf{65536, 3, 4, 0x13};
  Bytes pw = password_wrap_aad_v1(kdf);
  ASSERT_EQ(pw.size(), 37u);
  // The last 11 bytes bind the KDF cost: a 01 byte, memory 65536 and iterations 3 as four
  // big-endian bytes each, then one byte for the lanes and one for the version. A changed cost
  // changes the AAD, so the wrap no longer opens.
  EXPECT_EQ(hex(ByteView(pw).last(11)), "01" "00010000" "00000003" "04" "13");
  EXPECT_EQ(password_wrap_aad_v2(kdf).size(), 37u);
  EXPECT_EQ(awareness_frame_aad(kVault, std::nullopt).size(), 44u);
  // A present number adds exactly 8 bytes, so a frame without one cannot share an AAD with a frame
  // that carries one.
  EXPECT_EQ(awareness_frame_aad(kVault, 7).size(), 52u);
  Bytes note = note_blob_aad(kVault, counting<16>(0));
  ASSERT_EQ(note.size(), 43u);
  EXPECT_EQ(note[10], 2);
  auto id32 = counting<32>(0);
  // The last argument enters at its full length: 61 bytes without it, 64 with "abc".
  EXPECT_EQ(attachment_blob_aad_v1(kVault, id32, bytes_of("abc")).size(), 64u);
  EXPECT_EQ(attachment_blob_aad_v2(kVault, id32, {}).size(), 61u);
}

// The chats-catalog parameters with a chosen kind byte (and label).
BlobRecordKind test_kind(uint8_t kind, std::string_view label = "chats-catalog") {
  // Both magics are given, and the form passed to the sealer or opener picks one: ZUM1 for V1,
  // ZUM5 for V2.
  return BlobRecordKind{"ZUM1", "ZUM5", kind, label, kCap};
}

// The result is dereferenced unchecked, so the plaintext must fit in kCap. The nonce is drawn
// inside, so two calls with the same input give different blobs.
Bytes make_blob(ByteView pt, bool v2 = true, uint8_t kind = 1) {
  return *seal_blob(blob_form(v2), test_kind(kind), kKey, kVault, pt);
}

// Expects kind 1; a blob made with another kind byte ends in KindMismatch.
Result<SecretBytes, BlobOpenError> open_std(ByteView blob, bool v2 = true) {
  return open_blob(blob_form(v2), test_kind(1), kKey, kVault, blob);
}

// The 34-byte header holds the magic at 0, version at 4, kind at 5, the 24-byte nonce at 6 and the
// big-endian length at 30. That length counts ciphertext and commitment but not the header:
// "hello" gives 5 + 32 = 37 in a blob of 71 bytes.
TEST(SealedEnvelope, HeaderLayoutAndRoundTrip) {
  Bytes pt = bytes_of("hello");
  Bytes blob = make_blob(pt);
  ASSERT_EQ(blob.size(), 34u + 5u + 32u);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "ZUM5");
  EXPECT_EQ(blob[4], 1);
  EXPECT_EQ(blob[5], 1);
  EXPECT_EQ(blob_declared_length(blob), 37u);
  auto opened = open_std(blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->text(), "hello");
  EXPECT_EQ(make_blob({}).size(), 66u);
  // Fresh nonces: same plaintext, different blobs, both open.
  Bytes again = make_blob(pt);
  EXPECT_NE(again, blob);
  EXPECT_TRUE(open_std(again));
}

// This writer takes the nonce from its caller, so equal inputs give equal bytes and the nonce can
// be found at offset 6.
TEST(SealedEnvelope, WriteSealedBlobIsDeterministicForAGivenNonce) {
  Bytes aad = blob_aad_v1("chats-catalog", kVault);
  auto a = write_sealed_blob(kKey, "ZUM1", 1, aad, kCap, bytes_of("x"), kNonce);
  auto b = write_sealed_blob(kKey, "ZUM1", 1, aad, kCap, bytes_of("x"), kNonce);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(std::equal(kNonce.begin(), kNonce.end(), a->begin() + 6));
}

// Each row breaks one check; errors that come from an earlier check win.
TEST(SealedEnvelope, OpenErrorsInCheckOrder) {
  Bytes good = make_blob(bytes_of("payload"));
  struct Row {
    const char* what;
    Bytes blob;
    BlobOpenError want;
  };
  // Each row edits its own copy of the good blob, so no damage carries over to the next row.
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  // Overwrites the declared length at offsets 30 to 33, high byte first, and leaves the real size
  // alone. 38 becomes 00 00 00 26.
  auto set_len = [](Bytes& b, uint32_t d) {
    b[30] = d >> 24;
    b[31] = d >> 16;
    b[32] = d >> 8;
    b[33] = d;
  };
  // The good blob has 34 + 7 + 32 = 73 bytes and declares 39. Several rows break a later check as
  // well, which proves the order: the bad magic comes with version 9, the bad kind with a huge
  // length. A declared 97 is over the bound of 96 even with all its bytes present; 96 is allowed
  // but only 39 are there. Declaring 38 passes both length checks, yet the last 32 bytes taken are
  // no longer the commitment, so the cipher refuses.
  std::vector<Row> rows = {
      {"empty", Bytes{}, BlobOpenError::HeaderTooShort},
      {"33 bytes", Bytes(good.begin(), good.begin() + 33), BlobOpenError::HeaderTooShort},
      {"33 bytes, bad magic", with([](Bytes& b) { b.resize(33); b[0] = 'X'; }),
       BlobOpenError::HeaderTooShort},
      {"magic", with([](Bytes& b) { b[3] = '1'; b[4] = 9; }), BlobOpenError::MagicMismatch},
      {"version 2", with([](Bytes& b) { b[4] = 2; b[5] = 9; }),
       BlobOpenError::ProtocolVersionMismatch},
      {"kind", with([&](Bytes& b) { b[5] = 2; set_len(b, 0xffffffff); }),
       BlobOpenError::KindMismatch},
      {"declared cap+33", with([&](Bytes& b) { set_len(b, kCap + 33); b.resize(34 + kCap + 33); }),
       BlobOpenError::CiphertextLenOverflow},
      {"truncated", with([](Bytes& b) { b.pop_back(); }), BlobOpenError::CiphertextTruncated},
      {"declared cap+32 but short", with([&](Bytes& b) { set_len(b, kCap + 32); }),
       BlobOpenError::CiphertextTruncated},
      {"declared smaller", with([&](Bytes& b) { set_len(b, 38); }), BlobOpenError::AeadFail},
      {"declared 0", with([&](Bytes& b) { set_len(b, 0); }), BlobOpenError::AeadFail},
      {"flipped ciphertext", with([](Bytes& b) { b[34] ^= 1; }), BlobOpenError::AeadFail},
      {"flipped nonce", with([](Bytes& b) { b[6] ^= 1; }), BlobOpenError::AeadFail},
  };
  for (const auto& r : rows) {
    auto res = open_std(r.blob);
    ASSERT_FALSE(res) << r.what;
    EXPECT_EQ(res.error(), r.want) << r.what;
  }
  EXPECT_EQ(open_blob(BlobForm::V2, test_kind(1), kOtherKey, kVault, good)
                .error(),
            BlobOpenError::AeadFail);
  // The vault id and the label are not in the header, only in the AAD. A wrong one passes every
  // header check and is caught by the cipher alone, with the same error as a wrong key.
  EXPECT_EQ(open_blob(BlobForm::V2, test_kind(1), kKey, counting<16>(0), good)
                .error(),
            BlobOpenError::AeadFail);
  EXPECT_EQ(open_blob(BlobForm::V2, test_kind(1, "chats-catalogue"), kKey, kVault, good).error(),
            BlobOpenError::AeadFail);
}

// A declared length of 0 is under the bound and is matched by the 0 bytes that follow the header,
// so both length checks pass. The refusal comes from the cipher, which finds no commitment.
TEST(SealedEnvelope, HeaderOnlyBlobWithZeroLengthFailsInTheCipher) {
  Bytes b = make_blob({});
  b.resize(34);
  b[30] = b[31] = b[32] = b[33] = 0;
  EXPECT_EQ(open_std(b).error(), BlobOpenError::AeadFail);
}

// The accepting side of the bound: a full 64-byte plaintext declares 96 and opens, while 97 is
// refused as an overflow in the table above.
TEST(SealedEnvelope, DeclaredLengthBoundIsCapPlus32) {
  Bytes pt(kCap, 7);
  Bytes blob = make_blob(pt);
  EXPECT_EQ(blob_declared_length(blob), kCap + 32);
  EXPECT_TRUE(open_std(blob));
}

// Only the declared number of bytes after the header is read, so an extra 0xee is neither refused
// nor authenticated. A caller that needs an exact size must compare it with 34 plus the declared
// length.
TEST(SealedEnvelope, TrailingBytesAreIgnoredByTheGenericOpeners) {
  Bytes blob = make_blob(bytes_of("p"));
  blob.push_back(0xee);
  EXPECT_TRUE(open_std(blob));
  const uint8_t kinds[] = {1};
  EXPECT_TRUE(open_blob_inline_aad(kKey, "ZUM5", kinds, blob_aad_v2("chats-catalog", kVault), kCap,
                                   blob));
}

TEST(SealedEnvelope, WrongFormFlagIsMagicMismatchAndFormsAreNotInterchangeable) {
  Bytes blob = make_blob(bytes_of("p"), true);
  EXPECT_EQ(open_std(blob, false).error(), BlobOpenError::MagicMismatch);
  const uint8_t kinds[] = {1};
  // The right magic with the V1 AAD gets past the header and fails in the cipher, so the form is
  // bound twice: by the magic and by the AAD.
  auto r = open_blob_inline_aad(kKey, "ZUM5", kinds, blob_aad_v1("chats-catalog", kVault), kCap,
                                blob);
  EXPECT_EQ(r.error(), BlobOpenError::AeadFail);
}

TEST(SealedEnvelope, InlineAadKindSets) {
  Bytes aad = blob_aad_v2("personal-dictionary-blob", kVault);
  Bytes blob = *seal_blob_with_aad(kKey, "ZUD5", 2, aad, kCap, bytes_of("words"));
  const uint8_t both[] = {1, 2};
  EXPECT_TRUE(open_blob_inline_aad(kKey, "ZUD5", both, aad, kCap, blob));
  // The header is not in the AAD: switching byte 5 between accepted kinds still opens.
  blob[5] = 1;
  EXPECT_TRUE(open_blob_inline_aad(kKey, "ZUD5", both, aad, kCap, blob));
  blob[5] = 3;
  EXPECT_EQ(open_blob_inline_aad(kKey, "ZUD5", both, aad, kCap, blob).error(),
            BlobOpenError::KindMismatch);
  // Kind 1 was accepted just above, so this refusal comes from the empty set, which admits no
  // kind.
  blob[5] = 1;
  EXPECT_EQ(open_blob_inline_aad(kKey, "ZUD5", {}, aad, kCap, blob).error(),
            BlobOpenError::KindMismatch);
}

TEST(SealedEnvelope, SealingCapAndRandomness) {
  // The cap is inclusive: 64 bytes seal, 65 do not.
  EXPECT_TRUE(seal_blob(BlobForm::V2, test_kind(1), kKey, kVault, Bytes(kCap)));
  EXPECT_EQ(seal_blob(BlobForm::V2, test_kind(1), kKey, kVault, Bytes(kCap + 1))
                .error(),
            BlobOpenError::PlaintextTooLarge);
  Bytes aad = blob_aad_v1("x", kVault);
  // The writer checks the cap itself, so a caller that brings its own nonce is held to it too.
  EXPECT_EQ(write_sealed_blob(kKey, "ZUM1", 1, aad, kCap, Bytes(kCap + 1), kNonce).error(),
            BlobOpenError::PlaintextTooLarge);
  FailingRandom fail;
  // The nonce is drawn before the cap is checked.
  EXPECT_EQ(seal_blob(BlobForm::V2, test_kind(1), kKey, kVault, Bytes(kCap + 1))
                .error(),
            BlobOpenError::RandomnessUnavailable);
  // A plaintext within the cap and the V1 form report the same error, so neither form can seal
  // without a fresh nonce.
  EXPECT_EQ(seal_blob(BlobForm::V1, test_kind(1), kKey, kVault, Bytes(1))
                .error(),
            BlobOpenError::RandomnessUnavailable);
}

TEST(SealedEnvelope, FormFromMagic) {
  Bytes v2 = make_blob(bytes_of("p"), true);
  Bytes v1 = make_blob(bytes_of("p"), false);
  EXPECT_EQ(*blob_form_from_magic(v2, "ZUM1", "ZUM5"), BlobForm::V2);
  EXPECT_EQ(*blob_form_from_magic(v1, "ZUM1", "ZUM5"), BlobForm::V1);
  EXPECT_EQ(blob_form_from_magic(Bytes(3, 'Z'), "ZUM1", "ZUM5").error(),
            BlobOpenError::HeaderTooShort);
  // 20 bytes hold a complete, foreign magic but not a whole header, and the length is reported
  // first. Only at 40 bytes does the magic decide.
  Bytes other = bytes_of("ZUP5");
  other.resize(20);
  EXPECT_EQ(blob_form_from_magic(other, "ZUM1", "ZUM5").error(), BlobOpenError::HeaderTooShort);
  other.resize(40);
  EXPECT_EQ(blob_form_from_magic(other, "ZUM1", "ZUM5").error(), BlobOpenError::MagicMismatch);
}

TEST(SealedEnvelope, ErrorCodesAndLogNames) {
  // The numeric values are pinned, so a new error must not be inserted in front of these.
  EXPECT_EQ(static_cast<int>(BlobOpenError::HeaderTooShort), 0);
  EXPECT_EQ(static_cast<int>(BlobOpenError::KindMismatch), 3);
  EXPECT_EQ(static_cast<int>(BlobOpenError::RandomnessUnavailable), 8);
  EXPECT_STREQ(blob_open_error_log_name(BlobOpenError::CiphertextLenOverflow),
               "ciphertext_len_overflow");
  // Some errors have no log name and give a null pointer, which a caller must test for before
  // printing.
  EXPECT_EQ(blob_open_error_log_name(BlobOpenError::KindMismatch), nullptr);
  EXPECT_EQ(blob_open_error_log_name(BlobOpenError::PlaintextTooLarge), nullptr);
}

TEST(SealedEnvelope, DamagedBlobsNeverCrash) {
  Bytes good = make_blob(bytes_of("some payload bytes"));
  // Covers each length from empty to two bytes too long. The result is dropped because not all of
  // them fail: the longer ones only add trailing zeros, which the opener ignores.
  for (size_t len = 0; len <= good.size() + 2; ++len) {
    Bytes b = good;
    b.resize(len, 0);
    (void)open_std(b);
  }
  // Flips every single bit of the 84-byte blob. None may open: magic, version and kind are
  // compared, nonce and ciphertext are caught by the cipher, and a changed length is too long,
  // truncated or cuts the commitment.
  for (size_t i = 0; i < good.size() * 8; ++i) {
    Bytes b = good;
    b[i / 8] ^= static_cast<uint8_t>(1u << (i % 8));
    EXPECT_FALSE(open_std(b)) << "bit " << i;
  }
}

}  // namespace
}  // namespace zuvo
