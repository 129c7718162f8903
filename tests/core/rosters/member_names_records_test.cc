// Member-name rows, their canonical map and the sealed "vault.member-names".
#include <gtest/gtest.h>

#include <functional>

#include "core/rosters/roster_fixture.h"
#include "protocol/context_labels.h"
#include "protocol/member_names_blob.h"

namespace zuvo::roster_test {
namespace {

// 6,746 hex digits, that is 3,373 bytes: the right length and alphabet for a row, but no real
// signature. Rows that carry it pass the form checks only; tests that verify signatures sign their
// own rows.
const std::string kSig(6746, 'b');
const AccountHash kVault = AccountHash::from(std::array<uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});

// Fills the key with one byte, so tests get different keys from different numbers.
Key32 key_of(uint8_t b) {
  std::array<uint8_t, 32> k{};
  k.fill(b);
  return Key32(std::span<const uint8_t, 32>(k));
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Pins the exact bytes that are signed: label 20, person id 16, version 8, tombstone flag 1 and
// name 3, together 48. Changing the layout would invalidate the rows already signed.
TEST(MemberNameRecords, MessageKnownAnswer) {
  PersonId16 id{};
  for (uint8_t i = 0; i < 16; ++i) id[i] = i;
  Bytes m = member_name_message(id, 1, false, "Ana");
  ASSERT_EQ(m.size(), 48u);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 20), labels::kSignMemberNameV1);
  // After the label come the id, version 1 in big-endian order, the flag 00 for a live row and
  // "Ana" as 41 6e 61.
  EXPECT_EQ(hex_lower(ByteView(m).subspan(20)), "000102030405060708090a0b0c0d0e0f" "0000000000000001" "00" "416e61");
}

TEST(MemberNameRecords, RowRulesOnWritingAndOpening) {
  const Key32 key = key_of(7);
  struct Case {
    const char* name;
    std::string key;
    MemberNameEntry row;
    bool ok;
  };
  const std::string k(32, 'a');
  // The cases sit on both sides of each limit: 64 and 65 bytes of name, 31, 32 and 33 digits of
  // key. A live row needs a name and a tombstone must have none. The upper-case variants keep the
  // right length, so they fail on the letter alone.
  const std::vector<Case> cases = {
      {"64-byte name", k, {std::string(64, 'n'), 1, false, kSig}, true},
      {"65-byte name", k, {std::string(65, 'n'), 1, false, kSig}, false},
      {"empty live name", k, {"", 1, false, kSig}, false},
      {"tombstone without name", k, {"", 2, true, kSig}, true},
      {"tombstone with a name", k, {"x", 2, true, kSig}, false},
      {"upper-case key", std::string(31, 'a') + "A", {"x", 1, false, kSig}, false},
      {"31-digit key", std::string(31, 'a'), {"x", 1, false, kSig}, false},
      {"33-digit key", std::string(33, 'a'), {"x", 1, false, kSig}, false},
      {"short signature", k, {"x", 1, false, kSig.substr(1)}, false},
      {"upper-case signature", k, {"x", 1, false, "B" + kSig.substr(1)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemberNameMap map{{c.key, c.row}};
    // Sealing checks the rows first, so a bad row yields an error and no blob.
    auto sealed = seal_member_names_blob(key.span(), kVault, 5, map);
    EXPECT_EQ(sealed.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(sealed.error(), GroupBlobError::Malformed);
    }
    // The same plaintext sealed without the writer's check is refused on opening.
    std::string plain;
    // This writer takes bad rows as well, which lets the test hand the parser text that sealing
    // would not produce. Writer and reader have to agree on every case.
    write_member_names_map_canonical_json(plain, map);
    EXPECT_EQ(parse_member_names_map(plain).has_value(), c.ok);
  }
}

// A row has exactly one accepted spelling, so equal maps always have equal plaintext.
TEST(MemberNameRecords, OnlyTheCanonicalTextOpens) {
  const std::string row = R"({"name":"Bo","version":3,"tombstone":false,"signature_hex":")" + kSig + "\"}";
  const std::string k(32, 'c');
  const std::string canonical = "{\"" + k + "\":" + row + "}";
  ASSERT_TRUE(parse_member_names_map(canonical));
  EXPECT_EQ(parse_member_names_map("{}")->size(), 0u);
  for (const std::string& bad :
       {"{ \"" + k + "\":" + row + "}",
        "{\"" + k + R"(":{"version":3,"name":"Bo","tombstone":false,"signature_hex":")" + kSig + "\"}}",
        "{\"" + k + R"(":{"name":"B\u006f","version":3,"tombstone":false,"signature_hex":")" + kSig + "\"}}",
        "{\"" + k + R"(":{"name":"Bo","version":3,"tombstone":false,"signature_hex":")" + kSig + R"(","x":1}})",
        "{\"" + k + "\":" + row + ",\"" + k + "\":" + row + "}",
        "{\"" + k + R"(":["Bo",3,false,")" + kSig + "\"]}"}) {
    SCOPED_TRACE(bad.substr(0, 60));
    auto parsed = parse_member_names_map(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), GroupBlobError::NotCanonical);
  }
  // Here the values themselves are at fault, a negative version and an empty signature, so the
  // answer is Malformed and not NotCanonical.
  EXPECT_EQ(parse_member_names_map("{\"" + k + R"(":{"name":"Bo","version":-1,"tombstone":false,"signature_hex":"")" + "}}").error(),
            GroupBlobError::Malformed);
  // A positional row of the wrong length is no row at all.
  EXPECT_EQ(parse_member_names_map("{\"" + k + R"(":["Bo",3,false]})").error(), GroupBlobError::Malformed);
}

TEST(MemberNameRecords, SealedFileHeaderKeyAndEpoch) {
  const Key32 key = key_of(9);
  auto empty = seal_member_names_blob(key.span(), kVault, 5, {});
  ASSERT_TRUE(empty);
  // A 34-byte header, the plaintext and 32 bytes added by the seal: 68 in all for an empty map.
  EXPECT_EQ(empty->size(), 34u + 2u + 32u);  // the two braces, sealed
  EXPECT_EQ(text(Bytes(empty->begin(), empty->begin() + 4)), "ZUO5");
  EXPECT_TRUE(open_member_names_blob(key.span(), kVault, 5, *empty)->empty());

  MemberNameMap one{{std::string(32, 'd'), {"Ada", 1, false, kSig}}};
  auto sealed = seal_member_names_blob(key.span(), kVault, 5, one);
  ASSERT_TRUE(sealed);
  // The change receives its own copy of the sealed bytes, so the cases do not affect each other.
  // No error means that the original map must come back.
  struct Case {
    const char* name;
    std::function<Bytes(Bytes)> change;
    uint64_t epoch;
    std::optional<GroupBlobError> error;
  };
  const AccountHash other_vault = AccountHash::from(std::array<uint8_t, 16>{9});
  // The header holds the magic in bytes 0 to 3, the version in byte 4 and the kind in byte 5, each
  // with its own error. Epoch 0 is given only three bytes and still reports ZeroEpoch, so the
  // epoch is judged before the length. Extra bytes at the end are ignored, while a missing one is
  // a LengthMismatch. Byte 40 lies behind the 34-byte header, so flipping it is caught by the
  // seal.
  const std::vector<Case> cases = {
      {"as sealed", [](Bytes b) { return b; }, 5, std::nullopt},
      {"bytes after the ciphertext", [](Bytes b) { b.push_back(0); b.push_back(1); return b; }, 5, std::nullopt},
      {"next epoch", [](Bytes b) { return b; }, 6, GroupBlobError::AeadFailed},
      {"epoch zero", [](Bytes) { return Bytes(3, 0); }, 0, GroupBlobError::ZeroEpoch},
      {"33 bytes", [](Bytes b) { b.resize(33); return b; }, 5, GroupBlobError::TooShort},
      {"kind 2", [](Bytes b) { b[5] = 2; return b; }, 5, GroupBlobError::KindMismatch},
      {"version 2", [](Bytes b) { b[4] = 2; return b; }, 5, GroupBlobError::VersionMismatch},
      {"other magic", [](Bytes b) { b[3] = '6'; return b; }, 5, GroupBlobError::MagicMismatch},
      {"cut ciphertext", [](Bytes b) { b.pop_back(); return b; }, 5, GroupBlobError::LengthMismatch},
      {"flipped byte", [](Bytes b) { b[40] ^= 1; return b; }, 5, GroupBlobError::AeadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_member_names_blob(key.span(), kVault, c.epoch, c.change(*sealed));
    if (!c.error) {
      ASSERT_TRUE(opened);
      EXPECT_EQ(*opened, one);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *c.error);
    }
  }
  // The vault hash is bound into the seal like the epoch: the same key and bytes do not open for
  // another vault.
  EXPECT_EQ(open_member_names_blob(key.span(), other_vault, 5, *sealed).error(), GroupBlobError::AeadFailed);
  EXPECT_EQ(seal_member_names_blob(key.span(), kVault, 0, one).error(), GroupBlobError::ZeroEpoch);
}

TEST(MemberNameRecords, UnionAndLiveRows) {
  const std::string k(32, 'e');
  // All rows share one signature, so it cannot be what decides between them.
  auto row = [](std::string name, uint64_t v, bool t) { return MemberNameEntry{std::move(name), v, t, kSig}; };
  const MemberNameMap base{{k, row("Bo", 3, false)}};
  // Both rows have version 3, and at equal versions the tombstone beats the live name.
  EXPECT_EQ(union_member_name_maps(base, {{k, row("", 3, true)}}).at(k).tombstone, true);
  EXPECT_EQ(union_member_name_maps(base, {{k, row("Zed", 2, false)}}).at(k).name, "Bo");
  // Two live rows with the same version and different names. The union picks "Bo" whichever side
  // it stands on, so two devices that merge in opposite order reach the same map.
  const MemberNameMap al{{k, row("Al", 3, false)}};
  EXPECT_EQ(union_member_name_maps(al, base).at(k).name, "Bo");
  EXPECT_EQ(union_member_name_maps(base, al).at(k).name, "Bo");
  MemberNameMap both = union_member_name_maps(base, {{std::string(32, 'f'), row("", 1, true)}});
  EXPECT_EQ(both.size(), 2u);
  // The union keeps the tombstone as a row; only the live view drops it, so two rows become one.
  EXPECT_EQ(live_member_name_rows(both).size(), 1u);
}

TEST(MemberNameRecords, SignedRowsVerifyForTheirPersonOnly) {
  const auto kp = person(4);
  PersonId16 id{};
  id.fill(0x44);
  auto live = sign_member_name_entry(kp, id, 1, false, "Ada");
  auto gone = sign_member_name_entry(kp, id, 2, true, "");
  ASSERT_TRUE(live && gone);
  EXPECT_TRUE(verify_member_name_entry(kp.public_keys(), id, *live));
  // A valid signature is not enough here: a live row must not pass as a withdrawal.
  EXPECT_FALSE(verify_member_name_tombstone(kp.public_keys(), id, *live));
  EXPECT_TRUE(verify_member_name_tombstone(kp.public_keys(), id, *gone));
  EXPECT_FALSE(verify_member_name_entry(person(5).public_keys(), id, *live));
  // The id is part of the signed message, so a row moved to another person's id no longer
  // verifies, even with the right keys.
  PersonId16 other = id;
  other[0] ^= 1;
  EXPECT_FALSE(verify_member_name_entry(kp.public_keys(), other, *live));
  MemberNameEntry renamed = *live;
  renamed.name = "Adb";
  EXPECT_FALSE(verify_member_name_entry(kp.public_keys(), id, renamed));
  MemberNameEntry upper = *live;
  for (auto& c : upper.signature_hex)
    if (c >= 'a' && c <= 'f') {
      // Raises one hex letter to upper case, 32 lower in ASCII. The signature bytes stay the same,
      // yet the row is refused, so a row cannot circulate in two spellings.
      c = char(c - 32);
      break;
    }
  EXPECT_FALSE(verify_member_name_entry(kp.public_keys(), id, upper));
}

}  // namespace
}  // namespace zuvo::roster_test
