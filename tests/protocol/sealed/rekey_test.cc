// Password rewrap in every "vault.meta" generation, and content-key re-wrap
// of notes and attachment blobs.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/context_labels.h"
#include "protocol/person_rekey.h"
#include "protocol/subkey.h"
#include "tests/protocol/sealed/sealed_test_util.h"

namespace zuvo {
namespace {
using namespace sealed_test;

// These parameters feed both the key derivation and the associated data of the wrap, so a wrap
// opens only with the ones it was sealed under.
const KdfParams kFast{8192, 1, 1, 0x13};
const Key32 kRoot(counting<32>(0xc0));
// The new salt and nonce are fixed and differ in every byte from the old ones, which start at 0x10
// and 0x20, so a field that was not rewritten shows up at its offset.
const auto kNewSalt = counting<16>(0xa0);
const auto kNewNonce = counting<24>(0xb0);

// Builds a record whose password wrap really opens to kRoot. The recovery and items-key fields are
// filler that only has to survive copying. The v2 flag picks the derivation and the associated
// data together, and mixing the two families gives a wrap that neither opens.
VaultMeta base_meta(bool v2, ByteView password) {
  VaultMeta m;
  m.vault_id.bytes = counting<16>(0x90);
  m.kdf = kFast;
  m.password_salt = counting<16>(0x10);
  m.recovery_salt = filled<16>(0x22);
  m.password_wrap_nonce = counting<24>(0x20);
  m.recovery_wrap_nonce = filled<24>(0x41);
  m.recovery_wrap = filled<64>(0x42);
  m.items_key_id.bytes = filled<16>(0x51);
  m.items_key_wrap_nonce = filled<24>(0x52);
  m.items_key_wrap = filled<64>(0x53);
  Key32 pk = v2 ? *derive_password_key_v2(password, m.vault_id.span(), m.password_salt, kFast)
                : *derive_password_key_v1(password, m.vault_id.span(), m.password_salt, kFast);
  Bytes aad = v2 ? password_wrap_aad_v2(kFast) : password_wrap_aad_v1(kFast);
  Bytes wrap = *aead_seal(pk.span(), m.password_wrap_nonce, kRoot.view(), aad);
  // Sealing the 32-byte root adds 32 bytes, which fills the 64-byte password_wrap field exactly.
  std::memcpy(m.password_wrap.data(), wrap.data(), 64);
  return m;
}

// Opens the password wrap of a decoded record with the given purpose family.
bool opens(const VaultMeta& m, ByteView password, bool v2) {
  // Salt and cost parameters come from the decoded record, not from the constants, so this fails
  // if the rewrap stored a salt other than the one it derived with.
  Key32 pk = v2 ? *derive_password_key_v2(password, m.vault_id.span(), m.password_salt, m.kdf)
                : *derive_password_key_v1(password, m.vault_id.span(), m.password_salt, m.kdf);
  Bytes aad = v2 ? password_wrap_aad_v2(m.kdf) : password_wrap_aad_v1(m.kdf);
  auto root = aead_open(pk.span(), m.password_wrap_nonce, m.password_wrap, aad);
  return root && hex(root->view()) == hex(kRoot.view());
}

// Bytes outside the password salt (33..48), nonce and wrap (65..152) are unchanged.
void expect_only_password_fields_changed(ByteView before, ByteView after) {
  // ASSERT in a void helper leaves only the helper. It keeps the loop from reading past the
  // shorter record, and the calling test carries on.
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    // The ranges are half-open: 33 + 16 = 49 for the salt, and 65 + 24 + 64 = 153 for the nonce
    // and wrap.
    bool password_field = (i >= 33 && i < 49) || (i >= 65 && i < 153);
    if (!password_field) {
      EXPECT_EQ(before[i], after[i]) << "byte " << i;
    }
  }
  // The loop skips the password fields, so the new salt and nonce are compared here. The wrap
  // itself, bytes 89 to 152, is left to opens().
  EXPECT_TRUE(std::equal(kNewSalt.begin(), kNewSalt.end(), after.begin() + 33));
  EXPECT_TRUE(std::equal(kNewNonce.begin(), kNewNonce.end(), after.begin() + 65));
}

TEST(SealedRekey, Zuv5KeepsItsShapeAndOnlyThePasswordChanges) {
  VaultMeta m = base_meta(true, bytes_of("old"));
  m.membership = MembershipWrap{filled<24>(0x61), filled<48>(0x62)};
  // Each optional part adds 24 + 48 = 72 bytes, so with both present the record is 345 + 144 = 489
  // bytes. Losing either one in the rewrap would change the length.
  m.person_binding = PersonBinding{filled<24>(0x71), filled<48>(0x72)};
  Bytes before = encode_vault_meta_v2(m);
  ASSERT_EQ(before.size(), 489u);
  auto after = rewrap_password(true, m, kRoot.span(), bytes_of("new"), kNewSalt, kNewNonce);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 489u);
  EXPECT_EQ((*after)[5], 0x11);
  expect_only_password_fields_changed(before, *after);
  auto decoded = *parse_vault_meta(*after);
  EXPECT_TRUE(opens(decoded, bytes_of("new"), true));
  EXPECT_FALSE(opens(decoded, bytes_of("old"), true));
  // The regular password check must accept the new password as well. It compares just the first
  // root byte, 0xc0; opens() has compared the whole key.
  EXPECT_EQ(check_password_v2(bytes_of("new"), decoded)->view()[0], kRoot.view()[0]);
}

TEST(SealedRekey, Zuv1StaysZuv1WithVersion1Wraps) {
  VaultMeta m = base_meta(false, bytes_of("old"));
  Bytes before = encode_vault_meta_v1(m);
  // The false argument keeps the record in its own generation, including the derivation and
  // associated data. The last check confirms this: the right password does not open the result
  // through the version 2 family.
  auto after = rewrap_password(false, m, kRoot.span(), bytes_of("new"), kNewSalt, kNewNonce);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 345u);
  EXPECT_EQ(std::string(after->begin(), after->begin() + 4), "ZUV1");
  expect_only_password_fields_changed(before, *after);
  auto decoded = *parse_vault_meta_v1(*after);
  EXPECT_TRUE(opens(decoded, bytes_of("new"), false));
  EXPECT_FALSE(opens(decoded, bytes_of("new"), true));
}

// Wraps a base record in the extended layout. With zero_recovery the recovery salt, nonce and wrap
// become all zero, as the ZUV8 and ZUV7 records below have them; the password wrap is untouched,
// so the old password still applies.
VaultMetaExt ext_of(const VaultMeta& base, bool zero_recovery) {
  VaultMetaExt e;
  e.base = base;
  if (zero_recovery) {
    e.base.recovery_salt = {};
    e.base.recovery_wrap_nonce = {};
    e.base.recovery_wrap = {};
  }
  e.group_key_wrap_nonce = filled<24>(0x81);
  e.group_key_wrap = filled<64>(0x82);
  e.group_key_epoch = 9;
  e.roster_extension = Bytes(70, 0x83);
  return e;
}

TEST(SealedRekey, ExtendedGenerationsKeepTheirGeneration) {
  VaultMeta base = base_meta(true, bytes_of("old"));
  VaultMetaExt e6 = ext_of(base, false);
  VaultMetaExt e8 = ext_of(base, true);
  VaultMetaGen7 g7{ext_of(base, true), {}};
  g7.person_wrap.kem_ciphertext.fill(0x91);
  g7.person_wrap.ephemeral_public_key.fill(0x92);
  g7.person_wrap.person_wrap_nonce.fill(0x93);
  g7.person_wrap.person_wrapped_key = Bytes(64, 0x94);

  struct Row {
    const char* magic;
    Bytes before;
    Result<Bytes, ProtocolError> after;
  };
  // Variants a, b and c write ZUV6, ZUV8 and ZUV7, in that order. Each row encodes the same
  // structure it rewraps, so the two byte strings can differ only through the rewrap.
  Row rows[] = {
      {"ZUV6", *encode_vault_meta_gen6(e6),
       rewrap_password_variant_a(e6, kRoot.span(), bytes_of("new"), kNewSalt, kNewNonce)},
      {"ZUV8", *encode_vault_meta_gen8(e8),
       rewrap_password_variant_b(e8, kRoot.span(), bytes_of("new"), kNewSalt, kNewNonce)},
      {"ZUV7", *encode_vault_meta_gen7(g7.ext, g7.person_wrap),
       rewrap_password_variant_c(g7, kRoot.span(), bytes_of("new"), kNewSalt, kNewNonce)},
  };
  for (auto& r : rows) {
    ASSERT_TRUE(r.after) << r.magic;
    EXPECT_EQ(std::string(r.after->begin(), r.after->begin() + 4), r.magic);
    expect_only_password_fields_changed(r.before, *r.after);
    // One parser reads all three generations and yields the base fields, and all three use the
    // version 2 password family.
    EXPECT_TRUE(opens(*parse_vault_meta(*r.after), bytes_of("new"), true)) << r.magic;
  }
  // Recovery material where the generation forbids it is refused by the encoder.
  EXPECT_EQ(rewrap_password_variant_b(e6, kRoot.span(), bytes_of("new"), kNewSalt, kNewNonce).error(),
            ProtocolError::InvalidVaultMeta);
  // A failed derivation is KdfFailure.
  VaultMeta bad = base;
  // Only the version differs from the record used above, so the failure comes from the derivation
  // parameters and not from the salt, nonce or root.
  bad.kdf.version = 0x10;
  EXPECT_EQ(rewrap_password_v2(bad, kRoot.span(), bytes_of("new"), kNewSalt, kNewNonce).error(),
            ProtocolError::KdfFailure);
}

// A record with the shared head: magic, key-wrap nonce at 22, u16 64 at 46,
// wrapped key at 48, then a body that re-keying must copy unchanged.
Bytes record_with_head(const char* magic, KeyView key, ByteView aad, const Key32& content_key) {
  // The head ends at 112 (22 + 24 + 2 + 64), leaving 28 body bytes. Bytes 4 to 21 hold their own
  // index and the body holds 0xee ^ i, so 112 gives 0x9e; neighbours differ, and a shifted copy is
  // noticed.
  Bytes r(140, 0);
  std::memcpy(r.data(), magic, 4);
  for (size_t i = 4; i < 22; ++i) r[i] = uint8_t(i);
  auto nonce = counting<24>(0x30);
  std::memcpy(r.data() + 22, nonce.data(), 24);
  // The wrapped-key length is big-endian: 0, 64 means 64.
  r[46] = 0;
  r[47] = 64;
  Bytes wrapped = *aead_seal(key, nonce, content_key.view(), aad);
  std::memcpy(r.data() + 48, wrapped.data(), 64);
  for (size_t i = 112; i < r.size(); ++i) r[i] = uint8_t(0xee ^ i);
  return r;
}

void expect_only_wrap_changed(ByteView before, ByteView after) {
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    // Bytes 46 and 47 lie between the two ranges on purpose: the length field must stay as it was
    // while the nonce and wrap around it change.
    bool wrap = (i >= 22 && i < 46) || (i >= 48 && i < 112);
    if (!wrap) {
      EXPECT_EQ(before[i], after[i]) << i;
    }
  }
}

const auto kOld = counting<32>(1);
const auto kNew = counting<32>(2);
const auto kThird = counting<32>(3);
const auto kNoteId = counting<16>(0x40);
const auto kSecond = counting<16>(0x50);
const Key32 kContent(counting<32>(0x60));

TEST(SealedRekey, NoteRewrapRoundTrip) {
  // The associated data takes kNoteId first and kSecond after it, while rekey_note_blob takes them
  // the other way round. The last check in this test swaps them in the call, and the wrap no
  // longer opens.
  Bytes note = record_with_head("NC05", kOld, note_blob_aad(kNoteId, kSecond), kContent);
  // The body here is not a sealed payload, yet the call succeeds: for NC05 only the key wrap has
  // to open, and the body is copied as it stands.
  auto r = rekey_note_blob(note, kSecond, kNoteId, kOld, kNew, kNewNonce);
  ASSERT_TRUE(r);
  expect_only_wrap_changed(note, r->bytes);
  EXPECT_EQ(hex(r->content_key.view()), hex(kContent.view()));
  EXPECT_EQ(r->second_id, kSecond);
  EXPECT_EQ(r->nonce, kNewNonce);
  // The result is itself a valid input, so rotations can be chained. After the first one the old
  // key opens nothing, which the next check confirms.
  auto again = rekey_note_blob(r->bytes, kSecond, kNoteId, kNew, kThird, counting<24>(7));
  ASSERT_TRUE(again);
  EXPECT_EQ(rekey_note_blob(r->bytes, kSecond, kNoteId, kOld, kThird, kNewNonce).error(),
            RekeyFailure::CannotOpen);
  EXPECT_EQ(rekey_note_blob(note, kNoteId, kSecond, kOld, kNew, kNewNonce).error(),
            RekeyFailure::CannotOpen);
}

TEST(SealedRekey, NoteRefusals) {
  Bytes note = record_with_head("NC05", kOld, note_blob_aad(kNoteId, kSecond), kContent);
  // Each input breaks one thing: a length of 63 over an intact wrap, 111 bytes where the head
  // needs 112, and a ZU01 magic on a record not built in that form. All give the same CannotOpen.
  Bytes bad_len = note;
  bad_len[47] = 63;
  Bytes short_note(note.begin(), note.begin() + 111);
  Bytes older = note;
  std::memcpy(older.data(), "ZU01", 4);
  for (const Bytes* b : {&bad_len, &short_note, &older}) {
    Bytes copy = *b;
    EXPECT_EQ(rekey_note_blob(*b, kSecond, kNoteId, kOld, kNew, kNewNonce).error(),
              RekeyFailure::CannotOpen);
    // A refusal must leave the caller's input bytes unchanged.
    EXPECT_EQ(copy, *b);
  }
  // Two bytes are shorter than the magic itself, so the size has to be checked before the magic is
  // read.
  EXPECT_EQ(rekey_note_blob(Bytes{'N', 'C'}, kSecond, kNoteId, kOld, kNew, kNewNonce).error(),
            RekeyFailure::CannotOpen);
}

TEST(SealedRekey, AttachmentRewrapKeepsItsForm) {
  auto id32 = counting<32>(0x70);
  auto id16 = counting<16>(0x80);
  for (const char* magic : {"ZUA1", "ZUA5"}) {
    // The last character of the magic decides the form, and with it both the label prefix and the
    // version byte of the associated data.
    bool v2 = magic[3] == '5';
    Bytes aad = bytes_of(v2 ? labels::kAadPrefixV2 : labels::kAadPrefixV1);
    aad.push_back(v2 ? 2 : 1);
    detail::append(aad, ByteView(id16));
    detail::append(aad, ByteView(id32));
    // A 10-byte prefix, the version byte, then the 16-byte and the 32-byte id make 59. The ids go
    // in unseparated, so their order matters.
    ASSERT_EQ(aad.size(), 59u);
    Bytes blob = record_with_head(magic, kOld, aad, kContent);
    auto r = rekey_attachment_blob(blob, id32, id16, kOld, kNew, kNewNonce);
    ASSERT_TRUE(r) << magic;
    expect_only_wrap_changed(blob, *r);
    // Unlike the note call, this one returns only the record, so the content key is checked by
    // opening bytes 48 to 111 with the new key and nonce.
    auto key = aead_open(kNew, kNewNonce, ByteView(*r).subspan(48, 64), aad);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(key->view()), hex(kContent.view()));
    EXPECT_TRUE(rekey_attachment_blob(*r, id32, id16, kNew, kThird, kNewNonce));
    EXPECT_EQ(rekey_attachment_blob(*r, id32, id16, kOld, kThird, kNewNonce).error(),
              RekeyFailure::CannotOpen);
    // The other form's AAD does not open it.
    Bytes swapped = blob;
    // Changing only the magic makes the re-key build the other form's associated data over a wrap
    // that was sealed with this one's.
    swapped[3] = v2 ? '1' : '5';
    EXPECT_EQ(rekey_attachment_blob(swapped, id32, id16, kOld, kNew, kNewNonce).error(),
              RekeyFailure::CannotOpen);
  }
  // A magic that belongs to neither attachment form is refused with the same error as a wrap that
  // does not open.
  Bytes other = record_with_head("ZUB5", kOld, Bytes{}, kContent);
  EXPECT_EQ(rekey_attachment_blob(other, id32, id16, kOld, kNew, kNewNonce).error(),
            RekeyFailure::CannotOpen);
}

}  // namespace
}  // namespace zuvo
