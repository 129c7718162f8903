// "vault.device-bindings": sealing, the order of the opening checks, and the
// one accepted plaintext spelling.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "binding_fixture.h"
#include "protocol/aead.h"
#include "protocol/context_labels.h"
#include "protocol/subkey.h"

namespace zuvo::binding_test {
namespace {

// Tests the sealed form of a device binding map: the fixed byte positions, the error each kind of
// bad input earns, and the refusal to seal what cannot be written. Rows come from two builders,
// one without device keys and one with both, and pass through Sealer, which holds a single key,
// vault and epoch so that sealing and opening agree unless a test changes one of them. Some tests
// patch bytes of a finished record, while others seal hand-written text to get past the map
// writer. The sealing refusals swap the process-wide random source and must put it back before
// other tests seal.
std::string hex_run(char c, size_t n) { return std::string(n, c); }

// Builds a row without device keys. The 64 and 6746 hex digits spell 32 and 3373 bytes; the
// signature only has the right shape, which is enough here because these tests seal and open rows
// without verifying them against a person's keys.
DeviceBindingEntry first_form(uint64_t version, bool tombstone = false) {
  return DeviceBindingEntry{hex_run('a', 64), version, tombstone, std::nullopt, std::nullopt, hex_run('1', 6746)};
}
// Both keys are set together because a row with only one of them is refused as Malformed. The 3904
// digits spell a 1952-byte verifying key.
DeviceBindingEntry second_form(uint64_t version) {
  DeviceBindingEntry row = first_form(version);
  row.device_ed_pk = hex_run('b', 64);
  row.device_mldsa_vk = hex_run('c', 3904);
  return row;
}

struct Sealer {
  Key32 key = unlock_test::key_of(0x5A);
  AccountHash vault;
  uint64_t epoch = 3;
  Sealer() { vault.bytes.fill(0x77); }
  // A refused seal is reported as a test failure and yields empty bytes, so the helper never
  // dereferences a missing result.
  Bytes seal(const DeviceBindingMap& map) const {
    auto sealed = seal_device_binding_blob(key.span(), vault, epoch, map);
    EXPECT_TRUE(sealed.has_value());
    return sealed ? *sealed : Bytes{};
  }
  Result<DeviceBindingMap, GroupBlobError> open(ByteView bytes) const {
    return open_device_binding_blob(key.span(), vault, epoch, bytes);
  }
  // A correctly sealed record of any plaintext, for the canonical checks.
  Bytes seal_text(std::string_view text) const {
    // A fixed nonce makes the record depend on the text alone and keeps this helper away from the
    // random source.
    Nonce24 nonce{};
    nonce.fill(9);
    auto aad = device_binding_aad(vault, epoch);
    ByteView plain(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return *write_sealed_blob(key.span(), kDeviceBindingMagic, 1, aad, kDeviceBindingPlaintextCap, plain, nonce);
  }
};

std::atomic<int> g_random_draws{0};
// Counts calls, not bytes, and fills the whole span with 7s so that a seal using it could go on to
// succeed.
bool counting_random(std::span<uint8_t> out) {
  ++g_random_draws;
  std::fill(out.begin(), out.end(), uint8_t(7));
  return true;
}
bool failing_random(std::span<uint8_t>) { return false; }

// The declared length covers ciphertext and tag but not the header: 2 + 32 = 34, and with the 34
// header bytes the record is 68 bytes long. An empty map has no row with keys, so its kind byte is
// 1.
TEST(DeviceBindingFile, EmptyMapIsTheSmallestRecord) {
  Sealer s;
  Bytes sealed = s.seal({});
  ASSERT_EQ(sealed.size(), 68u) << "34 header bytes, \"{}\", 32 tag bytes";
  EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 4), "ZUU5");
  EXPECT_EQ(sealed[4], 1);
  EXPECT_EQ(sealed[5], 1);
  EXPECT_EQ(blob_declared_length(sealed), 34u);
  auto opened = s.open(sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

// The parts add up as 10 prefix bytes, one byte of 2, a two-byte big-endian label length (0, 19),
// the 19 label bytes, 16 vault bytes and 8 epoch bytes: 56 in all. The epoch 0x0102030405060708
// has a different value in each byte, so a reversed byte order would show.
TEST(DeviceBindingFile, AssociatedDataLayout) {
  AccountHash vault;
  vault.bytes.fill(0x77);
  auto aad = device_binding_aad(vault, 0x0102030405060708ull);
  ASSERT_EQ(aad.size(), 56u);
  EXPECT_EQ(std::string(aad.begin(), aad.begin() + 10), labels::kAadPrefixV2);
  EXPECT_EQ(aad[10], 2);
  EXPECT_EQ(aad[11], 0);
  EXPECT_EQ(aad[12], 19);
  EXPECT_EQ(std::string(aad.begin() + 13, aad.begin() + 32), labels::kAadDeviceBindings);
  EXPECT_TRUE(std::all_of(aad.begin() + 32, aad.begin() + 48, [](uint8_t b) { return b == 0x77; }));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(aad[48 + i], i + 1);
}

// A single row with device keys turns the kind from 1 to 2. That row sits under 'f...', the last
// key in order, so a writer that judged by the first row would fail here.
TEST(DeviceBindingFile, KindByteFollowsTheRowsAndIsNotAuthenticated) {
  Sealer s;
  DeviceBindingMap first_only{{hex_run('0', 32), first_form(1)}, {hex_run('1', 32), first_form(2, true)}};
  EXPECT_EQ(s.seal(first_only)[5], 1);
  DeviceBindingMap last_has_keys = first_only;
  last_has_keys.emplace(hex_run('f', 32), second_form(1));
  Bytes sealed = s.seal(last_has_keys);
  EXPECT_EQ(sealed[5], 2);

  // Flipping the kind either way still opens to the same map, so the rows decide which form they
  // have and a reader must not rely on this byte.
  sealed[5] = 1;
  auto opened = s.open(sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, last_has_keys);
  Bytes first = s.seal(first_only);
  first[5] = 2;
  EXPECT_EQ(s.open(first).value(), first_only);
}

// Several inputs are wrong in more than one way, and the error returned shows which check runs
// first. Reordering the checks in the opening code changes these results even if every bad record
// is still refused.
TEST(DeviceBindingFile, OpeningChecksInOrder) {
  Sealer s;
  Bytes good = s.seal({{hex_run('0', 32), first_form(1)}});
  // Takes the record by value, so each case damages its own copy and `good` stays intact for the
  // next one.
  auto with = [](Bytes b, auto change) {
    change(b);
    return b;
  };
  // Forty zero bytes have neither the right magic nor a known kind. KindMismatch is expected,
  // which places the kind check before the magic check. Likewise 20 bytes are too short for a
  // header, yet kind 7 is reported ahead of the length.
  Bytes magic_kind9(40, 0);
  magic_kind9[5] = 9;
  Bytes five(5, 0), twenty_kind1(20, 0), twenty_kind7(20, 0);
  twenty_kind1[5] = 1;
  twenty_kind7[5] = 7;
  // Overwrites the big-endian length in bytes 30 to 33 and leaves the real size alone. The limit
  // is 4,194,304 plaintext bytes plus a 32-byte tag, or 4,194,336: that value passes the cap and
  // then fails against the actual size, while 4,194,337 fails at the cap.
  auto declared = [&](uint32_t n) {
    return with(good, [n](Bytes& b) {
      b[30] = uint8_t(n >> 24);
      b[31] = uint8_t(n >> 16);
      b[32] = uint8_t(n >> 8);
      b[33] = uint8_t(n);
    });
  };
  struct Case {
    const char* name;
    Bytes data;
    GroupBlobError expected;
  };
  std::vector<Case> cases = {
      {"5 bytes", five, GroupBlobError::TooShort},
      {"20 bytes, kind 1", twenty_kind1, GroupBlobError::TooShort},
      {"20 bytes, kind 7", twenty_kind7, GroupBlobError::KindMismatch},
      {"wrong magic and kind 9", magic_kind9, GroupBlobError::KindMismatch},
      {"wrong magic", with(good, [](Bytes& b) { b[3] = '1'; }), GroupBlobError::MagicMismatch},
      {"version 2", with(good, [](Bytes& b) { b[4] = 2; }), GroupBlobError::VersionMismatch},
      {"declared 4,194,337", declared(4'194'337), GroupBlobError::LengthOverCap},
      {"declared 4,194,336", declared(4'194'336), GroupBlobError::LengthMismatch},
      {"last byte removed", with(good, [](Bytes& b) { b.pop_back(); }), GroupBlobError::LengthMismatch},
      {"one byte appended", with(good, [](Bytes& b) { b.push_back(0); }), GroupBlobError::LengthMismatch},
      {"damaged ciphertext", with(good, [](Bytes& b) { b[40] ^= 1; }), GroupBlobError::AeadFailed},
      {"damaged nonce", with(good, [](Bytes& b) { b[6] ^= 1; }), GroupBlobError::AeadFailed},
  };
  for (const auto& c : cases) {
    auto r = s.open(c.data);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << group_blob_error_name(r.error());
  }

  // The empty input would be TooShort by itself, so getting ZeroEpoch proves that the epoch is
  // looked at first.
  auto zero = open_device_binding_blob(s.key.span(), s.vault, 0, {});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), GroupBlobError::ZeroEpoch) << "checked before anything else";
}

// Each call changes one of vault, epoch and key. The vault and epoch are not stored in the record;
// they enter through the associated data, so a wrong one shows up as a failed authentication, just
// like a wrong key.
TEST(DeviceBindingFile, AddressedByVaultKeyAndEpoch) {
  Sealer s;
  Bytes sealed = s.seal({});
  AccountHash other_vault = s.vault;
  other_vault.bytes[15] ^= 1;
  Key32 other_key = unlock_test::key_of(0x5B);
  EXPECT_EQ(open_device_binding_blob(s.key.span(), other_vault, s.epoch, sealed).error(), GroupBlobError::AeadFailed);
  EXPECT_EQ(open_device_binding_blob(s.key.span(), s.vault, s.epoch + 1, sealed).error(), GroupBlobError::AeadFailed);
  EXPECT_EQ(open_device_binding_blob(other_key.span(), s.vault, s.epoch, sealed).error(), GroupBlobError::AeadFailed);
}

// The context must hold the key derived from the group key for this purpose, not the group key
// itself.
TEST(DeviceBindingFile, SubkeyIsTheGroupTierDeviceBindingKey) {
  Key32 group = unlock_test::key_of(0x21);
  AccountHash vault;
  auto ctx = device_binding_context(group.span(), vault, 4);
  EXPECT_TRUE(ctx.key == derive_subkey_v2_for(group.span(), group_subkey::kDeviceBindings));
  EXPECT_FALSE(ctx.key == group);
  EXPECT_EQ(ctx.epoch, 4u);
}

// Text that can be read as a map but is spelled differently gives NotCanonical; text that cannot
// be read, or whose row key is not 32 lowercase hex digits, gives Malformed. A trailing space
// therefore differs from a trailing 'x'.
TEST(DeviceBindingFile, OnlyTheCanonicalSpellingOpens) {
  Sealer s;
  const std::string k = hex_run('0', 32), fp = hex_run('a', 64), sig = hex_run('1', 6746);
  const std::string row = "{\"person_fingerprint\":\"" + fp + "\",\"version\":1,\"tombstone\":false,\"signature_hex\":\"" +
                          sig + "\"}";
  const std::string canonical = "{\"" + k + "\":" + row + "}";
  // The unmodified text must open first, otherwise the refusals below could all come from a
  // mistake in the hand-written JSON.
  ASSERT_TRUE(s.open(s.seal_text(canonical)).has_value());

  struct Case {
    const char* name;
    std::string text;
    GroupBlobError expected;
  };
  std::string spaced = canonical;
  spaced.insert(1, " ");
  std::string null_key = canonical;
  null_key.insert(null_key.find(",\"signature_hex\""), ",\"device_ed_pk\":null");
  std::string unknown = canonical;
  unknown.insert(unknown.find(",\"signature_hex\""), ",\"note\":1");
  std::string upper_key = canonical;
  // Index 2 is the first digit of the row key, after the opening brace and quote.
  upper_key[2] = 'A';
  std::string short_key = canonical;
  short_key.erase(2, 1);
  std::vector<Case> cases = {
      {"whitespace between tokens", spaced, GroupBlobError::NotCanonical},
      {"null device key", null_key, GroupBlobError::NotCanonical},
      {"unknown member", unknown, GroupBlobError::NotCanonical},
      {"repeated device id", "{\"" + k + "\":" + row + ",\"" + k + "\":" + row + "}", GroupBlobError::NotCanonical},
      {"keys out of order", "{\"" + hex_run('1', 32) + "\":" + row + ",\"" + k + "\":" + row + "}",
       GroupBlobError::NotCanonical},
      {"followed by a space", canonical + " ", GroupBlobError::NotCanonical},
      {"followed by another character", canonical + "x", GroupBlobError::Malformed},
      {"uppercase hex in a row key", upper_key, GroupBlobError::Malformed},
      {"31-digit row key", short_key, GroupBlobError::Malformed},
      {"not JSON", "[]", GroupBlobError::Malformed},
  };
  for (const auto& c : cases) {
    auto r = s.open(s.seal_text(c.text));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << group_blob_error_name(r.error());
  }
}

TEST(DeviceBindingFile, SealingRefusals) {
  Sealer s;
  DeviceBindingEntry one_key = first_form(1);
  one_key.device_ed_pk = hex_run('b', 64);
  g_random_draws = 0;
  set_random_source_for_testing(counting_random);
  auto malformed = seal_device_binding_blob(s.key.span(), s.vault, s.epoch, {{hex_run('0', 32), one_key}});
  auto upper = seal_device_binding_blob(s.key.span(), s.vault, s.epoch, {{hex_run('A', 32), first_form(1)}});
  // The count is read and the fake source removed before any expectation runs, so the later seals
  // in this test do not go through the counter.
  int draws = g_random_draws;
  set_random_source_for_testing(nullptr);
  EXPECT_EQ(malformed.error(), GroupBlobError::Malformed);
  EXPECT_EQ(upper.error(), GroupBlobError::Malformed);
  EXPECT_EQ(draws, 0) << "no nonce is drawn for rows that cannot be written";

  EXPECT_EQ(seal_device_binding_blob(s.key.span(), s.vault, 0, {}).error(), GroupBlobError::ZeroEpoch);

  set_random_source_for_testing(failing_random);
  auto no_random = seal_device_binding_blob(s.key.span(), s.vault, s.epoch, {});
  set_random_source_for_testing(nullptr);
  EXPECT_EQ(no_random.error(), GroupBlobError::RandomUnavailable);

  // 4,194,304 plaintext bytes are the most that are sealed.
  DeviceBindingMap big;
  // The loop stops at 700 rows. Each holds 64 + 64 + 3904 + 6746 = 10,778 hex digits, so the
  // digits alone exceed 7.5 million bytes, well over the cap. The buffer's 33 characters are 32
  // zero-padded digits and the terminator.
  for (uint32_t i = 0; big.size() < 700; ++i) {
    char key[33];
    std::snprintf(key, sizeof key, "%032x", i);
    big.emplace(key, second_form(i));
  }
  ASSERT_GT(write_device_binding_map_canonical_json(big).size(), kDeviceBindingPlaintextCap);
  EXPECT_EQ(seal_device_binding_blob(s.key.span(), s.vault, s.epoch, big).error(), GroupBlobError::LengthOverCap);
}

}  // namespace
}  // namespace zuvo::binding_test
