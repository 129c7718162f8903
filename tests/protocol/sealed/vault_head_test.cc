// The vault head body codec and its MAC form.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/aead.h"
#include "protocol/context_labels.h"
#include "protocol/subkey.h"
#include "protocol/vault_head.h"
#include "tests/protocol/sealed/sealed_test_util.h"

namespace zuvo {
namespace {
using namespace sealed_test;

// Exercises the codec for a vault head body and the record made by appending a 32-byte MAC to it.
// sample builds a head whose lists are out of order; encode_vault_head_body sorts them and
// parse_vault_head insists on the sorted form. vault_head_digest encodes, appends the MAC and
// hashes the whole record, and verify_vault_head_mac checks the MAC before it parses the body.
// Damaged input is made by editing encoded bytes at fixed offsets.
const auto kKey = counting<32>(0x33);

VersionEntry entry(uint8_t actor, uint64_t counter) {
  VersionEntry e;
  e.actor_id.fill(actor);
  e.counter = counter;
  return e;
}

// Signer keys come out as 0xe0, 0xdf and actor ids as 9, 8, both descending, so the encoder has to
// sort them. Counters follow the position: id 9 gets 1 and id 8 gets 2.
VaultHead sample(size_t signers = 2, size_t entries = 2) {
  VaultHead h;
  h.subject_id = counting<16>(0x10);
  h.content_digest = counting<32>(0x40);
  h.head_counter = 0x0102030405060708ULL;
  for (size_t i = 0; i < signers; ++i) h.signer_keys.push_back(filled<32>(uint8_t(0xe0 - i)));
  for (size_t i = 0; i < entries; ++i) h.version_vector.push_back(entry(uint8_t(9 - i), i + 1));
  return h;
}

TEST(SealedVaultHead, GoldenBodyLayout) {
  VaultHead h = sample();
  auto body = encode_vault_head_body(h);
  ASSERT_TRUE(body);
  Bytes g;
  detail::append(g, labels::kAadPrefixV1);
  g.push_back(1);
  g.push_back(1);
  detail::append(g, ByteView(h.subject_id));
  detail::append(g, ByteView(h.content_digest));
  detail::append(g, unhex("0102030405060708"));
  g.push_back(2);
  detail::append(g, ByteView(filled<32>(0xdf)));  // sorted ascending
  detail::append(g, ByteView(filled<32>(0xe0)));
  // 0x34 is 52: four bytes for the entry count plus two entries of 24 bytes. The length field does
  // not count itself.
  detail::append(g, unhex("00000034" "00000002"));
  detail::append(g, ByteView(filled<16>(8)));
  detail::append(g, unhex("0000000000000002"));
  detail::append(g, ByteView(filled<16>(9)));
  detail::append(g, unhex("0000000000000001"));
  ASSERT_EQ(g.size(), 77u + 64u + 48u);
  EXPECT_EQ(hex(*body), hex(g));
  auto back = parse_vault_head(*body, 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(*encode_vault_head_body(*back), *body);
  EXPECT_EQ(back->signer_keys[0], filled<32>(0xdf));
  EXPECT_EQ(back->version_vector[0].actor_id, filled<16>(8));
}

TEST(SealedVaultHead, EncoderRefusals) {
  EXPECT_EQ(encode_vault_head_body(sample(3)).error(), VaultHeadError::TooManySigners);
  EXPECT_EQ(encode_vault_head_body(sample(1, 0)).error(), VaultHeadError::VersionVectorEmpty);
  VaultHead dup = sample();
  // The two entries for actor 4 are apart and have different counters. Sorting brings them
  // together, and equal ids are refused as unsorted because the ids must strictly ascend.
  dup.version_vector = {entry(4, 1), entry(5, 1), entry(4, 2)};
  EXPECT_EQ(encode_vault_head_body(dup).error(), VaultHeadError::VersionVectorUnsorted);
  VaultHead same_keys = sample();
  same_keys.signer_keys[1] = same_keys.signer_keys[0];
  EXPECT_EQ(encode_vault_head_body(same_keys).error(), VaultHeadError::SignersUnsorted);
  EXPECT_TRUE(encode_vault_head_body(sample(0, 1)));
}

TEST(SealedVaultHead, DecoderErrorsInOrder) {
  Bytes good = *encode_vault_head_body(sample(2, 2));
  Bytes no_keys = *encode_vault_head_body(sample(0, 1));
  auto with = [](Bytes b, auto edit) {
    edit(b);
    return b;
  };
  auto set_u32 = [](Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
  };
  struct Row {
    const char* what;
    Bytes body;
    VaultHeadError want;
  };
  // The first three rows also damage the field read next, which fixes the order prefix, version,
  // kind, signer count. With two signers the keys lie at 69 to 132. With none the vector length is
  // at 69, the entry count at 73 and the first entry at 77. The L = 3 and n = 0 rows also resize
  // the body to fit the new length, 73 + 3 = 76 and 73 + 4 = 77, so the intended check answers.
  const Row rows[] = {
      {"prefix", with(good, [](Bytes& b) { b[0] ^= 1; b[10] = 9; }), VaultHeadError::PrefixMismatch},
      {"version", with(good, [](Bytes& b) { b[10] = 2; b[11] = 9; }), VaultHeadError::VersionMismatch},
      {"kind", with(good, [](Bytes& b) { b[11] = 2; b[68] = 3; }), VaultHeadError::KindMismatch},
      {"three signers", with(good, [](Bytes& b) { b[68] = 3; }), VaultHeadError::TooManySigners},
      {"keys cut", with(good, [](Bytes& b) { b.resize(100); }), VaultHeadError::TooShort},
      {"keys descending", with(good, [](Bytes& b) {
         std::swap_ranges(b.begin() + 69, b.begin() + 101, b.begin() + 101);
       }), VaultHeadError::SignersUnsorted},
      {"keys equal", with(good, [](Bytes& b) {
         std::copy(b.begin() + 69, b.begin() + 101, b.begin() + 101);
       }), VaultHeadError::SignersUnsorted},
      {"extra byte", with(good, [](Bytes& b) { b.push_back(0); }), VaultHeadError::LengthMismatch},
      {"L = 3", with(no_keys, [&](Bytes& b) { set_u32(b, 69, 3); b.resize(76); }),
       VaultHeadError::VersionVectorMalformed},
      {"L not 4+24n", with(no_keys, [&](Bytes& b) { set_u32(b, 73, 2); }),
       VaultHeadError::VersionVectorMalformed},
      {"n = 0", with(no_keys, [&](Bytes& b) { set_u32(b, 69, 4); set_u32(b, 73, 0); b.resize(77); }),
       VaultHeadError::VersionVectorEmpty},
      {"actors descending", with(*encode_vault_head_body(sample(0, 2)), [](Bytes& b) {
         std::swap_ranges(b.begin() + 77, b.begin() + 101, b.begin() + 101);
       }), VaultHeadError::VersionVectorUnsorted},
      {"actors equal", with(*encode_vault_head_body(sample(0, 2)), [](Bytes& b) {
         // Only the 16-byte id is copied. The counters still differ, and the pair is refused all
         // the same.
         std::copy(b.begin() + 77, b.begin() + 93, b.begin() + 101);
       }), VaultHeadError::VersionVectorUnsorted},
      {"68 bytes", with(good, [](Bytes& b) { b.resize(68); }), VaultHeadError::TooShort},
  };
  for (const auto& r : rows) {
    auto res = parse_vault_head(r.body, 1);
    ASSERT_FALSE(res) << r.what;
    EXPECT_EQ(res.error(), r.want) << r.what;
  }
  // Counters play no part in the order.
  VaultHead h = sample(0, 2);
  // Sorted by id, actor 8 comes first with the largest counter and actor 9 follows with 0, so the
  // counters descend and the body still parses.
  h.version_vector[0].counter = 0;
  h.version_vector[1].counter = ~0ULL;
  EXPECT_TRUE(parse_vault_head(*encode_vault_head_body(h), 1));
  // The decoder takes the kind the caller expects.
  VaultHead signed_form = sample();
  signed_form.kind = 2;
  auto b2 = *encode_vault_head_body(signed_form);
  EXPECT_EQ(parse_vault_head(b2, 2)->kind, 2);
  EXPECT_EQ(parse_vault_head(b2, 1).error(), VaultHeadError::KindMismatch);
}

TEST(SealedVaultHead, MacFormBuildAndVerify) {
  auto built = vault_head_digest(sample(0, 1), kKey);
  ASSERT_TRUE(built);
  ASSERT_EQ(built->record.size(), 133u);
  // The id is the SHA-256 of the whole 133-byte record: 101 bytes of body with one entry and no
  // signers, then the 32-byte MAC.
  EXPECT_EQ(built->head_id, sha256_digest(built->record));
  Bytes body(built->record.begin(), built->record.end() - 32);
  Key32 mac_key = derive_subkey_v1(kKey, SubkeyLabel::VaultHeadMac);
  EXPECT_EQ(hex(ByteView(built->record).last(32)), hex(hkdf_sha256_extract(mac_key.view(), body)));
  auto verified = verify_vault_head_mac(kKey, built->record);
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified, sample(0, 1));
  EXPECT_EQ(verify_vault_head_mac(counting<32>(0), built->record).error(), VaultHeadError::MacMismatch);
  // The flips reach the prefix, version and kind bytes too, and each one reports MacMismatch, so
  // the MAC is checked before the body is parsed.
  for (size_t i = 0; i < built->record.size(); ++i) {
    Bytes b = built->record;
    b[i] ^= 0x01;
    EXPECT_EQ(verify_vault_head_mac(kKey, b).error(), VaultHeadError::MacMismatch) << i;
    EXPECT_NE(sha256_digest(b), built->head_id);
  }
  EXPECT_EQ(verify_vault_head_mac(kKey, ByteView(built->record).first(104)).error(),
            VaultHeadError::TooShort);
  VaultHead signed_form = sample();
  signed_form.kind = 2;
  EXPECT_EQ(vault_head_digest(signed_form, kKey).error(), VaultHeadError::KindMismatch);
}

TEST(SealedVaultHead, A105ByteRecordPassesTheLengthTestAndFailsInTheBody) {
  // 73-byte body with a valid MAC: no room for an entry.
  Bytes body = *encode_vault_head_body(sample(0, 1));
  body.resize(73);
  // The vector length now says that four more bytes follow, but the body ends right after that
  // field. The MAC is computed over this short body so that verification gets as far as the
  // parser. 73 + 32 = 105, one more than the 104 bytes refused above as too short.
  body[69] = body[70] = body[71] = 0;
  body[72] = 4;
  Key32 mac_key = derive_subkey_v1(kKey, SubkeyLabel::VaultHeadMac);
  auto mac = hkdf_sha256_extract(mac_key.view(), body);
  Bytes record = body;
  record.insert(record.end(), mac.begin(), mac.end());
  ASSERT_EQ(record.size(), 105u);
  auto r = verify_vault_head_mac(kKey, record);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VaultHeadError::LengthMismatch);
}

TEST(SealedVaultHead, DamagedBodiesNeverCrash) {
  Bytes good = *encode_vault_head_body(sample(2, 3));
  // Runs from an empty body to one byte too many, which is padded with zero. The results are
  // dropped because returning at all is what is tested.
  for (size_t len = 0; len <= good.size() + 1; ++len) {
    Bytes b = good;
    b.resize(len, 0);
    (void)parse_vault_head(b, 1);
    (void)verify_vault_head_mac(kKey, b);
  }
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes b = good;
    b[i] ^= 0xff;
    (void)parse_vault_head(b, 1);
  }
}

}  // namespace
}  // namespace zuvo
