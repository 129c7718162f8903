// "vault.meta" in every generation: golden layouts written from the byte
// tables, the decoders' refusals in their order, wraps and upgrades.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/subkey.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_v0_2.h"
#include "tests/protocol/sealed/sealed_test_util.h"

namespace zuvo {
namespace {
using namespace sealed_test;

// Writes `v` at `offset`, growing the buffer as needed.
void put(Bytes& b, size_t offset, ByteView v) {
  // Only grows the buffer, filling a gap with zeros. A write inside the existing bytes overwrites
  // them and keeps the length, which is how later tests patch single fields of a finished record.
  if (b.size() < offset + v.size()) b.resize(offset + v.size());
  std::memcpy(b.data() + offset, v.data(), v.size());
}
void put_str(Bytes& b, size_t offset, std::string_view s) { put(b, offset, bytes_of(s)); }
// Big-endian, written out byte by byte so that the expected layout depends neither on the codec
// under test nor on the machine's byte order.
void put_u32(Bytes& b, size_t offset, uint32_t v) {
  uint8_t x[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  put(b, offset, ByteView(x, 4));
}
void put_u64(Bytes& b, size_t offset, uint64_t v) {
  put_u32(b, offset, uint32_t(v >> 32));
  put_u32(b, offset + 4, uint32_t(v));
}

// The base laid out field by field from the table, each field a distinct
// byte pattern so a misplaced field shows.
Bytes golden_base(std::string_view magic, uint8_t version, uint8_t flags, bool zero_recovery = false) {
  Bytes b(345, 0);
  put_str(b, 0, magic);
  b[4] = version;
  b[5] = flags;
  put(b, 6, filled<16>(0x11));   // vault_id
  b[22] = 1;                     // KDF kind
  put_u32(b, 23, 65536);         // memory_kib
  put_u32(b, 27, 3);             // iterations
  b[31] = 4;                     // lanes
  b[32] = 0x13;                  // Argon2 version
  put(b, 33, filled<16>(0x21));  // password_salt
  // With zero_recovery the salt here and the nonce and wrap at 153 to 240 stay zero: 16 + 24 + 64
  // = 104 bytes. The "ZUV7" and "ZUV8" records below are built this way.
  if (!zero_recovery) put(b, 49, filled<16>(0x22));  // recovery_salt
  put(b, 65, filled<24>(0x31));  // password_wrap_nonce
  put(b, 89, filled<64>(0x32));  // password_wrap
  if (!zero_recovery) {
    put(b, 153, filled<24>(0x41));  // recovery_wrap_nonce
    put(b, 177, filled<64>(0x42));  // recovery_wrap
  }
  put(b, 241, filled<16>(0x51));  // items_key_id
  put(b, 257, filled<24>(0x52));  // items_key_wrap_nonce
  put(b, 281, filled<64>(0x53));  // items_key_wrap
  return b;
}

// Compares a parsed base with the patterns that golden_base wrote, so the two must be changed
// together. zero_recovery must have the value the record was built with.
void expect_golden_base_fields(const VaultMeta& m, bool zero_recovery = false) {
  EXPECT_EQ(m.vault_id.bytes, filled<16>(0x11));
  EXPECT_EQ(m.kdf, (KdfParams{65536, 3, 4, 0x13}));
  EXPECT_EQ(m.password_salt, filled<16>(0x21));
  EXPECT_EQ(m.recovery_salt, filled<16>(zero_recovery ? 0 : 0x22));
  EXPECT_EQ(m.password_wrap_nonce, filled<24>(0x31));
  EXPECT_EQ(m.password_wrap, filled<64>(0x32));
  EXPECT_EQ(m.recovery_wrap_nonce, filled<24>(zero_recovery ? 0 : 0x41));
  EXPECT_EQ(m.recovery_wrap, filled<64>(zero_recovery ? 0 : 0x42));
  EXPECT_EQ(m.items_key_id.bytes, filled<16>(0x51));
  EXPECT_EQ(m.items_key_wrap_nonce, filled<24>(0x52));
  EXPECT_EQ(m.items_key_wrap, filled<64>(0x53));
}

TEST(SealedVaultMeta, GoldenZuv1) {
  Bytes golden = golden_base("ZUV1", 1, 0);
  auto m = parse_vault_meta(golden);
  ASSERT_TRUE(m);
  expect_golden_base_fields(*m);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m->membership));
  EXPECT_FALSE(m->person_binding);
  EXPECT_EQ(encode_vault_meta_v1(*m), golden);
  // Re-encoded as version 2: 345 "ZUV5" bytes, flags 0, bytes 6..344 unchanged.
  Bytes v2 = encode_vault_meta_v2(*m);
  ASSERT_EQ(v2.size(), 345u);
  EXPECT_EQ(std::string(v2.begin(), v2.begin() + 4), "ZUV5");
  EXPECT_EQ(v2[4], 2);
  EXPECT_EQ(v2[5], 0);
  EXPECT_TRUE(std::equal(v2.begin() + 6, v2.end(), golden.begin() + 6));
}

// The low two bits of flags choose the membership variant 0, 1 or 2, and 0x10 adds a person
// binding. length is the expected total; golden_zuv5 does not read it, so the refusal tests pass
// 0.
struct Zuv5Case {
  const char* name;
  uint8_t flags;
  size_t roster;  // n, variant 2 only
  size_t length;
};

// Variant 1 appends a 24-byte nonce and a 48-byte wrap to the base, giving 417 bytes. Variant 2
// adds another nonce, a four-byte roster length and the roster, giving 445 + n.
Bytes golden_zuv5(const Zuv5Case& c) {
  Bytes b = golden_base("ZUV5", 2, c.flags);
  uint8_t variant = c.flags & 3;
  if (variant >= 1) {
    put(b, 345, filled<24>(0x61));
    put(b, 369, filled<48>(0x62));
  }
  if (variant == 2) {
    put(b, 417, filled<24>(0x63));
    put_u32(b, 441, uint32_t(c.roster));
    put(b, 445, Bytes(c.roster, 0x64));
  }
  if (c.flags & 0x10) {
    // The binding takes the last 72 bytes wherever the earlier parts end. For flags 0x12 and n =
    // 300 it starts at 745 and the total is 817. The end is worked out before the first write
    // because put grows the buffer.
    size_t end = b.size() + 72;
    put(b, end - 72, filled<24>(0x71));
    put(b, end - 48, filled<48>(0x72));
  }
  return b;
}

TEST(SealedVaultMeta, GoldenZuv5EveryShape) {
  const Zuv5Case cases[] = {{"plain", 0x00, 0, 345},        {"binding", 0x10, 0, 417},
                            {"wrap", 0x01, 0, 417},         {"wrap+binding", 0x11, 0, 489},
                            {"roster", 0x02, 1, 446},       {"roster+binding", 0x12, 300, 817},
                            {"largest roster", 0x02, 65536, 445 + 65536}};
  for (const auto& c : cases) {
    Bytes golden = golden_zuv5(c);
    ASSERT_EQ(golden.size(), c.length) << c.name;
    auto m = parse_vault_meta(golden);
    ASSERT_TRUE(m) << c.name;
    expect_golden_base_fields(*m);
    uint8_t variant = c.flags & 3;
    // The variant number in the flags equals the index of the alternative held in membership, so
    // reordering those alternatives would break this.
    EXPECT_EQ(m->membership.index(), variant) << c.name;
    if (variant == 1) {
      auto& w = std::get<MembershipWrap>(m->membership);
      EXPECT_EQ(w.membership_nonce, filled<24>(0x61));
      EXPECT_EQ(w.membership_wrap, filled<48>(0x62));
    }
    if (variant == 2) {
      auto& r = std::get<MembershipWithRoster>(m->membership);
      EXPECT_EQ(r.wrap.membership_wrap, filled<48>(0x62));
      EXPECT_EQ(r.roster_nonce, filled<24>(0x63));
      EXPECT_EQ(r.roster_ciphertext, Bytes(c.roster, 0x64));
    }
    EXPECT_EQ(m->person_binding.has_value(), (c.flags & 0x10) != 0);
    if (m->person_binding) {
      EXPECT_EQ(m->person_binding->binding_nonce, filled<24>(0x71));
      EXPECT_EQ(m->person_binding->binding_wrap, filled<48>(0x72));
    }
    EXPECT_EQ(encode_vault_meta_v2(*m), golden) << c.name;
  }
}

TEST(SealedVaultMeta, Zuv5Refusals) {
  auto with = [](Bytes b, auto edit) {
    edit(b);
    return b;
  };
  Bytes plain = golden_zuv5({"", 0x00, 0, 0});
  Bytes wrap = golden_zuv5({"", 0x01, 0, 0});
  Bytes roster = golden_zuv5({"", 0x02, 10, 0});
  Bytes roster_b = golden_zuv5({"", 0x12, 10, 0});
  // The refusals share one error code, so `what` is the only sign of which row failed. Flags 0x41
  // and 0x81 keep variant 1 and its 417 bytes, so the added bit alone is at fault. Other rows
  // leave the bytes and change the flags: 345 bytes with 0x10 fail because that flag calls for
  // 417.
  const std::pair<const char*, Bytes> refused[] = {
      {"346 bytes", with(plain, [](Bytes& b) { b.push_back(0); })},
      {"416 bytes wrap", with(wrap, [](Bytes& b) { b.pop_back(); })},
      {"version 1", with(plain, [](Bytes& b) { b[4] = 1; })},
      {"345 with binding flag", with(plain, [](Bytes& b) { b[5] = 0x10; })},
      {"417 with flags 0", with(wrap, [](Bytes& b) { b[5] = 0; })},
      {"flags 0x03", with(wrap, [](Bytes& b) { b[5] = 0x03; })},
      {"flags 0x04", with(plain, [](Bytes& b) { b[5] = 0x04; })},
      {"flags 0x08", with(plain, [](Bytes& b) { b[5] = 0x08; })},
      {"flags 0x20", with(plain, [](Bytes& b) { b[5] = 0x20; })},
      {"flags 0x40", with(wrap, [](Bytes& b) { b[5] = 0x41; })},
      {"flags 0x80", with(wrap, [](Bytes& b) { b[5] = 0x81; })},
      {"roster n 0", with(roster, [](Bytes& b) { put_u32(b, 441, 0); b.resize(445); })},
      {"roster n 65537", with(golden_zuv5({"", 0x02, 65536, 0}), [](Bytes& b) {
         // The length field is raised and one byte is added so that the total is again 445 + n.
         // Otherwise a length mismatch would also explain the refusal, and the limit on n would go
         // untested.
         put_u32(b, 441, 65537);
         b.push_back(0);
       })},
      {"roster one byte more", with(roster, [](Bytes& b) { b.push_back(0); })},
      {"roster one byte less", with(roster, [](Bytes& b) { b.pop_back(); })},
      {"roster+binding short", with(roster_b, [](Bytes& b) { b.pop_back(); })},
      {"roster below 445", with(roster, [](Bytes& b) { b.resize(430); })},
      {"kdf kind 2", with(plain, [](Bytes& b) { b[22] = 2; })},
      {"argon2 version 0x10", with(plain, [](Bytes& b) { b[32] = 0x10; })},
      {"binding variant 0 at 489", with(golden_zuv5({"", 0x11, 0, 0}), [](Bytes& b) { b[5] = 0x10; })},
  };
  for (const auto& [what, bytes] : refused) {
    auto r = parse_vault_meta(bytes);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), ProtocolError::InvalidVaultMeta) << what;
  }
}

TEST(SealedVaultMeta, Zuv1Refusals) {
  Bytes good = golden_base("ZUV1", 1, 0);
  // Both the general reader and the version-1 reader have to refuse. Below, b is copied afresh
  // from good before each edit so that one fault is tested at a time.
  auto refuse = [](Bytes b) { return !parse_vault_meta(b) && !parse_vault_meta_v1(b); };
  Bytes b = good;
  b.pop_back();
  EXPECT_TRUE(refuse(b));
  b = good;
  b.push_back(0);
  EXPECT_TRUE(refuse(b));
  b = good;
  b[5] = 1;
  EXPECT_TRUE(refuse(b));
  b = good;
  b[4] = 2;
  EXPECT_TRUE(refuse(b));
  b = good;
  b[22] = 0;
  EXPECT_TRUE(refuse(b));
  b = good;
  b[32] = 0x10;
  EXPECT_TRUE(refuse(b));
  EXPECT_FALSE(parse_vault_meta(Bytes{'Z', 'U', 'V'}));
  EXPECT_FALSE(parse_vault_meta(golden_base("ZUV9", 2, 0)));
  EXPECT_FALSE(parse_vault_meta(golden_base("ZUV2", 2, 0)));
}

TEST(SealedVaultMeta, OutOfRangeCostsDecodeButNeverDerive) {
  Bytes b = golden_base("ZUV5", 2, 0);
  // Offset 23 holds memory_kib. A cost of 1 KiB parses, and the record is refused only when a key
  // is to be derived from it, as UnusableRecord rather than WrongCredential.
  put_u32(b, 23, 1);
  auto m = parse_vault_meta(b);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kdf.memory_kib, 1u);
  EXPECT_EQ(check_password_v2(bytes_of("pw"), *m).error(), PasswordCheckFailure::UnusableRecord);
  // 4 GiB and 16 passes would take minutes: the range check stops it first.
  put_u32(b, 23, 4194305);
  EXPECT_EQ(check_password_v2(bytes_of("pw"), *parse_vault_meta(b)).error(),
            PasswordCheckFailure::UnusableRecord);
}

// A real record: password wrap under the version-2 purpose.
VaultMeta make_meta(ByteView password, const Key32& root, KdfParams kdf = {8192, 1, 1, 0x13}) {
  // The id, salt and costs feed the key derivation, so they must be set before
  // derive_password_key_v2 runs. The root key is sealed under the derived key with an AAD built
  // from the costs, and its 32 bytes give the 64 that password_wrap holds. The recovery and items
  // key wraps are left at their defaults, so the result only serves password checks.
  VaultMeta m;
  m.vault_id.bytes = counting<16>(0x90);
  m.kdf = kdf;
  m.password_salt = counting<16>(0x10);
  m.password_wrap_nonce = counting<24>(0x20);
  Key32 pk = *derive_password_key_v2(password, m.vault_id.span(), m.password_salt, kdf);
  Bytes wrap = *aead_seal(pk.span(), m.password_wrap_nonce, root.view(), password_wrap_aad_v2(kdf));
  std::memcpy(m.password_wrap.data(), wrap.data(), 64);
  m.items_key_id.bytes = counting<16>(0x30);
  return m;
}

TEST(SealedVaultMeta, PasswordCheck) {
  Key32 root(counting<32>(0xc0));
  VaultMeta m = make_meta(bytes_of("hunter2"), root);
  auto opened = check_password_v2(bytes_of("hunter2"), m);
  ASSERT_TRUE(opened);
  EXPECT_EQ(hex(opened->view()), hex(root.view()));
  // The same wrong password is reported in two ways: check_password_v2 gives WrongCredential and
  // unwrap_with_password_v2 gives AeadFailure.
  EXPECT_EQ(check_password_v2(bytes_of("hunter3"), m).error(),
            PasswordCheckFailure::WrongCredential);
  EXPECT_EQ(unwrap_with_password_v2(m, bytes_of("hunter3"), m.vault_id).error(),
            ProtocolError::AeadFailure);
  // A damaged wrap looks like a wrong password.
  VaultMeta damaged = m;
  damaged.password_wrap[0] ^= 1;
  EXPECT_EQ(check_password_v2(bytes_of("hunter2"), damaged).error(),
            PasswordCheckFailure::WrongCredential);
  // The Argon2 costs are bound into the AAD.
  VaultMeta other_cost = m;
  // The changed count enters the derived key as well as the AAD, and the caller cannot tell the
  // outcome from a wrong password.
  other_cost.kdf.iterations = 2;
  EXPECT_EQ(check_password_v2(bytes_of("hunter2"), other_cost).error(),
            PasswordCheckFailure::WrongCredential);
  // A version the derivation refuses makes the record unusable.
  VaultMeta v10 = m;
  v10.kdf.version = 0x10;
  EXPECT_EQ(check_password_v2(bytes_of("hunter2"), v10).error(),
            PasswordCheckFailure::UnusableRecord);
  // A wrap of another length than 32 bytes of plaintext is refused.
  VaultMeta short_wrap = m;
  Key32 pk = *derive_password_key_v2(bytes_of("hunter2"), m.vault_id.span(), m.password_salt, m.kdf);
  // Sealing 31 bytes gives 63, so a zero byte is appended below; without it the copy of 64 bytes
  // would read past the end of the buffer.
  Bytes wrap31 = *aead_seal(pk.span(), m.password_wrap_nonce, Bytes(31, 1), password_wrap_aad_v2(m.kdf));
  wrap31.push_back(0);
  std::memcpy(short_wrap.password_wrap.data(), wrap31.data(), 64);
  EXPECT_EQ(check_password_v2(bytes_of("hunter2"), short_wrap).error(),
            PasswordCheckFailure::WrongCredential);
}

TEST(SealedVaultMeta, MembershipWrapAndBindingOpenWithTheMembershipSubkey) {
  Key32 root(counting<32>(0xc0));
  auto value = counting<16>(0x77);
  auto vid = counting<16>(0x90);
  auto nonce = counting<24>(0x01);
  // Both calls get the same root, value, vault id and nonce, and both results open under one
  // subkey, so the AAD is what keeps them apart.
  auto w = wrap_membership_key(root.span(), value, vid, nonce);
  auto pb = seal_person_binding(root.span(), value, vid, nonce);
  ASSERT_TRUE(w && pb);
  EXPECT_EQ(w->membership_nonce, nonce);
  Key32 sub = derive_subkey_v2(root.span(), SubkeyLabel::Membership);
  auto aad = membership_wrap_aad(vid);
  EXPECT_EQ(aad.size(), 44u);
  auto v = aead_open(sub.span(), nonce, w->membership_wrap, aad);
  ASSERT_TRUE(v);
  EXPECT_EQ(hex(v->view()), hex(value));
  EXPECT_EQ(person_binding_aad(vid).size(), 48u);
  EXPECT_TRUE(aead_open(sub.span(), nonce, pb->binding_wrap, person_binding_aad(vid)));
  // The membership AAD must not open the binding, so one wrap cannot stand in for the other.
  EXPECT_FALSE(aead_open(sub.span(), nonce, pb->binding_wrap, aad));
  EXPECT_EQ(items_key_wrap_aad(BlobForm::V2, ItemsKeyId{}).size(), 27u);
}

// ---- Extended generations ------------------------------------------------------

Bytes golden_ext(std::string_view magic, size_t n, bool person_wrap) {
  bool zero_recovery = magic != "ZUV6";
  Bytes b = golden_base(magic, 2, 0, zero_recovery);
  put(b, 345, filled<24>(0x81));  // group_key_wrap_nonce
  put(b, 369, filled<64>(0x82));  // group_key_wrap
  put_u64(b, 433, 0x0102030405060708ULL);
  // The roster extension's length n is stored at 441, and the extension itself starts at 345 + 24
  // + 64 + 8 + 4 = 445.
  put_u32(b, 441, uint32_t(n));
  put(b, 445, Bytes(n, 0x83));
  if (person_wrap) {
    // The four parts take 1088 + 32 + 24 + 64 = 1208 bytes, so the record ends at 1653 + n.
    put(b, 445 + n, Bytes(1088, 0x91));
    put(b, 1533 + n, filled<32>(0x92));
    put(b, 1565 + n, filled<24>(0x93));
    put(b, 1589 + n, filled<64>(0x94));
  }
  return b;
}

void expect_ext_fields(const VaultMetaExt& e, size_t n, bool zero_recovery) {
  expect_golden_base_fields(e.base, zero_recovery);
  EXPECT_EQ(e.group_key_wrap_nonce, filled<24>(0x81));
  EXPECT_EQ(e.group_key_wrap, filled<64>(0x82));
  EXPECT_EQ(e.group_key_epoch, 0x0102030405060708ULL);
  EXPECT_EQ(e.roster_extension, Bytes(n, 0x83));
}

TEST(SealedVaultMetaExt, GoldenZuv6AndZuv8) {
  // 56 and 65536 are the smallest and the largest extension accepted; 55 and 65537 are refused in
  // the tests below.
  for (size_t n : {56u, 100u, 65536u}) {
    Bytes g6 = golden_ext("ZUV6", n, false);
    ASSERT_EQ(g6.size(), 445 + n);
    auto e6 = decode_meta_gen6(g6);
    ASSERT_TRUE(e6);
    expect_ext_fields(*e6, n, false);
    EXPECT_EQ(*encode_vault_meta_gen6(*e6), g6);
    // The general encoder must write the same bytes as the one for a single generation. nullopt
    // says that there is no person wrap.
    EXPECT_EQ(*encode_vault_meta_ext(kMetaGeneration6, *e6, std::nullopt), g6);

    Bytes g8 = golden_ext("ZUV8", n, false);
    auto e8 = decode_meta_gen8(g8);
    ASSERT_TRUE(e8);
    expect_ext_fields(*e8, n, true);
    EXPECT_EQ(*encode_vault_meta_gen8(*e8), g8);
    EXPECT_EQ(*encode_vault_meta_ext(kMetaGeneration8, *e8, std::nullopt), g8);
    EXPECT_TRUE(parse_vault_meta_ext(g8));
  }
}

TEST(SealedVaultMetaExt, GoldenZuv7) {
  const size_t n = 60;
  Bytes g7 = golden_ext("ZUV7", n, true);
  ASSERT_EQ(g7.size(), 1653 + n);
  auto g = decode_meta_gen7(g7);
  ASSERT_TRUE(g);
  expect_ext_fields(g->ext, n, true);
  EXPECT_EQ(g->person_wrap.kem_ciphertext, filled<1088>(0x91));
  EXPECT_EQ(g->person_wrap.ephemeral_public_key, filled<32>(0x92));
  EXPECT_EQ(g->person_wrap.person_wrap_nonce, filled<24>(0x93));
  EXPECT_EQ(g->person_wrap.person_wrapped_key, Bytes(64, 0x94));
  EXPECT_EQ(*encode_vault_meta_gen7(g->ext, g->person_wrap), g7);
  EXPECT_EQ(*encode_vault_meta_ext(kMetaGeneration7, g->ext, g->person_wrap), g7);
  auto ext = parse_vault_meta_ext(g7);
  ASSERT_TRUE(ext);
  // The general reader returns the extension without the person wrap, so a caller that needs the
  // wrap has to use decode_meta_gen7.
  EXPECT_EQ(*ext, g->ext);
  // The base reader yields only the base.
  auto base = parse_vault_meta(g7);
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, g->ext.base);
}

TEST(SealedVaultMetaExt, DecoderRefusals) {
  // True only when the three single-generation decoders and the general reader refuse, so one
  // reader that accepts a damaged record fails the check.
  auto refused = [](ByteView b) {
    return !decode_meta_gen6(b) && !decode_meta_gen8(b) && !decode_meta_gen7(b) &&
           !parse_vault_meta_ext(b);
  };
  Bytes g6 = golden_ext("ZUV6", 56, false);
  Bytes b = golden_ext("ZUV6", 55, false);
  EXPECT_TRUE(refused(b));
  b = golden_ext("ZUV6", 65536, false);
  // With the byte added below, n and the total length agree, and only the cap of 65536 is broken.
  put_u32(b, 441, 65537);
  b.push_back(0x83);
  EXPECT_TRUE(refused(b));
  b = g6;
  b.push_back(0);
  EXPECT_TRUE(refused(b));
  b = g6;
  // Offset 433 holds group_key_epoch, for which 0 is not a valid value.
  put_u64(b, 433, 0);
  EXPECT_TRUE(refused(b));
  b = g6;
  b[5] = 1;
  EXPECT_TRUE(refused(b));
  b = g6;
  b[4] = 1;
  EXPECT_TRUE(refused(b));
  b = g6;
  b[32] = 0x10;
  EXPECT_TRUE(refused(b));
  // 444 bytes end inside the four-byte length field at 441, so n cannot be read in full.
  EXPECT_TRUE(refused(ByteView(g6).first(444)));
  // Recovery material: refused in "ZUV8", accepted under the magic "ZUV6".
  Bytes g8 = golden_ext("ZUV8", 56, false);
  // Byte 200 lies in recovery_wrap, which spans 177 to 240. One nonzero byte there is enough for
  // the refusal.
  g8[200] = 1;
  EXPECT_TRUE(refused(g8));
  std::memcpy(g8.data(), "ZUV6", 4);
  EXPECT_TRUE(decode_meta_gen6(g8));
  Bytes g7 = golden_ext("ZUV7", 56, true);
  EXPECT_TRUE(refused(ByteView(g7).first(g7.size() - 1)));
  g7.push_back(0);
  EXPECT_TRUE(refused(g7));
  // Not extended generations.
  EXPECT_TRUE(refused(golden_zuv5({"", 0x00, 0, 0})));
  EXPECT_TRUE(refused(golden_base("ZUV1", 1, 0)));
  EXPECT_TRUE(refused(Bytes{'Z', 'U'}));
}

TEST(SealedVaultMetaExt, BaseReaderTakesTheBaseOfAnyExtendedGeneration) {
  for (const char* magic : {"ZUV6", "ZUV7", "ZUV8"}) {
    // A malformed extension: only the first 345 bytes and a broken tail.
    Bytes b = golden_base(magic, 2, 0, std::string_view(magic) != "ZUV6");
    // A "ZUV5" record of 346 bytes is refused. Here parse_vault_meta reads the first 345 bytes and
    // does not judge the tail, though it still needs the whole base and flags of 0.
    b.push_back(0xff);
    auto m = parse_vault_meta(b);
    ASSERT_TRUE(m) << magic;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(m->membership));
    EXPECT_FALSE(parse_vault_meta(ByteView(b).first(344))) << magic;
    b[5] = 1;
    EXPECT_FALSE(parse_vault_meta(b)) << magic;
  }
}

TEST(SealedVaultMetaExt, EncoderRefusals) {
  // e6 carries recovery material and zero has none; that difference decides which encoders accept
  // them below.
  auto e6 = *decode_meta_gen6(golden_ext("ZUV6", 56, false));
  auto zero = *decode_meta_gen8(golden_ext("ZUV8", 56, false));
  auto g7 = *decode_meta_gen7(golden_ext("ZUV7", 56, true));
  auto bad = e6;
  bad.group_key_epoch = 0;
  EXPECT_FALSE(encode_vault_meta_gen6(bad));
  bad = e6;
  bad.roster_extension.resize(55);
  EXPECT_FALSE(encode_vault_meta_gen6(bad));
  bad.roster_extension.resize(65537);
  EXPECT_FALSE(encode_vault_meta_gen6(bad));
  bad = e6;
  // A base that holds a membership is refused, whereas a person binding in the base is dropped
  // without an error, as the last check shows.
  bad.base.membership = MembershipWrap{};
  EXPECT_FALSE(encode_vault_meta_gen6(bad));
  EXPECT_FALSE(encode_vault_meta_gen8(e6));  // recovery material present
  EXPECT_FALSE(encode_vault_meta_gen7(e6, g7.person_wrap));
  EXPECT_TRUE(encode_vault_meta_gen6(zero));
  auto wrap = g7.person_wrap;
  // person_wrapped_key is a buffer of variable size, so the encoder has to check its length; here
  // it holds 63 bytes instead of 64.
  wrap.person_wrapped_key.pop_back();
  EXPECT_FALSE(encode_vault_meta_gen7(zero, wrap));
  // A person wrap is required for generation 7 and refused for 6 and 8. The 3 passed further down
  // is what vault_meta_generation returns for a record that is not extended, so handing that
  // result on is refused.
  EXPECT_FALSE(encode_vault_meta_ext(kMetaGeneration7, zero, std::nullopt));
  EXPECT_FALSE(encode_vault_meta_ext(kMetaGeneration6, zero, g7.person_wrap));
  EXPECT_FALSE(encode_vault_meta_ext(kMetaGeneration8, zero, g7.person_wrap));
  EXPECT_FALSE(encode_vault_meta_ext(3, zero, std::nullopt));
  // A person binding in the base is not written.
  auto with_binding = zero;
  with_binding.base.person_binding = PersonBinding{};
  EXPECT_EQ(*encode_vault_meta_gen8(with_binding), *encode_vault_meta_gen8(zero));
}

TEST(SealedVaultMetaExt, Classifiers) {
  struct Row {
    Bytes bytes;
    // The two numberings differ. vault_meta_generation counts from 0 and returns 3 for a record
    // that is not extended, while extended_meta_generation counts from 1 and returns 0 for it. A 3
    // therefore means "not extended" in the first and "ZUV8" in the second, and the values must
    // not be mixed.
    uint8_t gen, ext;
    bool extended, v7v8;
  };
  const Row rows[] = {
      {bytes_of("ZUV6"), 0, 1, true, false}, {bytes_of("ZUV7"), 1, 2, true, true},
      {bytes_of("ZUV8"), 2, 3, true, true},  {bytes_of("ZUV5"), 3, 0, false, false},
      {bytes_of("ZUV1"), 3, 0, false, false}, {bytes_of("ZUV"), 3, 0, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(vault_meta_generation(r.bytes), r.gen);
    EXPECT_EQ(extended_meta_generation(r.bytes), r.ext);
    EXPECT_EQ(is_extended_vault_meta(r.bytes), r.extended);
    EXPECT_EQ(is_meta_v7_or_v8(r.bytes), r.v7v8);
  }
  EXPECT_EQ(group_key_wrap_aad(1, counting<16>(0)).size(), 51u);
}

TEST(SealedVaultMetaUpgrade, AddsMembershipAndBindingToZuv5Only) {
  Key32 root(counting<32>(0xc0));
  auto account = counting<16>(0x44);
  auto person = counting<16>(0x55);
  auto vid = filled<16>(0x11);
  Bytes plain = golden_zuv5({"", 0x00, 0, 0});

  // The upgrade works on encoded bytes: it adds a 24-byte nonce and a 48-byte wrap, 345 + 72 =
  // 417, and sets the variant in the flags byte. The bytes from 6 to 344 stay as they were.
  Bytes m1 = upgrade_vault_meta_membership(root.span(), account, vid, plain);
  ASSERT_EQ(m1.size(), 417u);
  EXPECT_EQ(m1[5], 0x01);
  auto meta = *parse_vault_meta(m1);
  const auto& w = std::get<MembershipWrap>(meta.membership);
  Key32 sub = derive_subkey_v2(root.span(), SubkeyLabel::Membership);
  auto opened = aead_open(sub.span(), w.membership_nonce, w.membership_wrap, membership_wrap_aad(vid));
  ASSERT_TRUE(opened);
  EXPECT_EQ(hex(opened->view()), hex(account));
  EXPECT_TRUE(std::equal(plain.begin() + 6, plain.end(), m1.begin() + 6));

  // Both upgrades, either order: 489 bytes, flags 0x11.
  Bytes both_a = upgrade_vault_meta_person_binding(root.span(), person, vid, m1);
  Bytes b1 = upgrade_vault_meta_person_binding(root.span(), person, vid, plain);
  ASSERT_EQ(b1.size(), 417u);
  EXPECT_EQ(b1[5], 0x10);
  // b1 already ends with its binding, and the layout puts the membership wrap ahead of it, so the
  // new wrap belongs at 345 and not at the end.
  Bytes both_b = upgrade_vault_meta_membership(root.span(), account, vid, b1);
  for (const Bytes* b : {&both_a, &both_b}) {
    ASSERT_EQ(b->size(), 489u);
    EXPECT_EQ((*b)[5], 0x11);
  }
  // A record with a roster gains its binding at the end.
  Bytes roster = golden_zuv5({"", 0x02, 20, 0});
  Bytes rb = upgrade_vault_meta_person_binding(root.span(), person, vid, roster);
  EXPECT_EQ(rb.size(), 517u + 20u);

  // Nothing changes where the upgrade does not apply.
  const Bytes unchanged[] = {golden_base("ZUV1", 1, 0), m1, golden_ext("ZUV6", 56, false),
                             golden_ext("ZUV7", 56, true), golden_ext("ZUV8", 56, false),
                             Bytes{1, 2, 3}, golden_base("ZUV5", 2, 0x10)};
  // The upgrade signals that it did nothing only by returning its input, so a caller must compare
  // the bytes to find out. m1 is in the list because it already has a membership, and the last
  // entry because its flags call for a binding that its 345 bytes lack.
  for (const auto& in : unchanged)
    EXPECT_EQ(upgrade_vault_meta_membership(root.span(), account, vid, in), in);
  EXPECT_EQ(upgrade_vault_meta_person_binding(root.span(), person, vid, b1), b1);
  EXPECT_EQ(upgrade_vault_meta_person_binding(root.span(), person, vid, golden_base("ZUV1", 1, 0)),
            golden_base("ZUV1", 1, 0));
  // A new wrap needs a fresh nonce. Without randomness the record comes back as it was rather than
  // half upgraded. This stands last because the upgrades above need working randomness.
  FailingRandom fail;
  EXPECT_EQ(upgrade_vault_meta_membership(root.span(), account, vid, plain), plain);
  EXPECT_EQ(upgrade_vault_meta_person_binding(root.span(), person, vid, plain), plain);
}

TEST(SealedVaultMeta, DamagedRecordsNeverCrash) {
  const Bytes seeds[] = {golden_base("ZUV1", 1, 0), golden_zuv5({"", 0x12, 30, 0}),
                         golden_ext("ZUV6", 56, false), golden_ext("ZUV7", 57, true)};
  for (const auto& seed : seeds) {
    // Steps one byte at a time up to 460, which covers the fixed fields up to 445 and the start of
    // what follows, then 97 at a time so that long seeds stay quick.
    for (size_t len = 0; len <= seed.size() + 1; len += (len < 460 ? 1 : 97)) {
      Bytes b = seed;
      b.resize(len, 0);
      (void)parse_vault_meta(b);
      (void)parse_vault_meta_ext(b);
      (void)decode_meta_gen7(b);
    }
    for (size_t i = 0; i < 460 && i < seed.size(); ++i) {
      Bytes b = seed;
      b[i] ^= 0xff;
      (void)parse_vault_meta(b);
      (void)parse_vault_meta_ext(b);
    }
  }
}

}  // namespace
}  // namespace zuvo
