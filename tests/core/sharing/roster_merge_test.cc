// The roster extension merge of a vault.meta adoption: both sealed
// membership rosters opened under the root key, their union sealed under a
// fresh nonce into the record being adopted, and every case in which the
// record keeps what it carries.
#include <gtest/gtest.h>

#include <algorithm>

#include "../support/test_support.h"
#include "core/plugins/sync/planes/meta_reconcile.h"
#include "protocol/group_records.h"
#include "protocol/hex.h"
#include "protocol/person_key.h"

namespace zuvo::sync {
namespace {

// The same byte gives the same key pair each time, so a member is named by a number. The three
// seeds take b, b + 1 and b + 2, and the tests use 10 and 20, far enough apart that no seed byte
// is shared.
PersonKeypair keypair_of(uint8_t b) {
  std::array<uint8_t, 64> kem{};
  std::array<uint8_t, 32> ed{}, dsa{};
  kem.fill(b);
  ed.fill(uint8_t(b + 1));
  dsa.fill(uint8_t(b + 2));
  return person_keypair_from_seed(kem, ed, dsa);
}

// Everything but the version follows from who. Two entries with the same who are therefore the
// same member at two versions, which is what the merge has to decide between.
RosterMemberEntry entry(uint8_t who, uint64_t version) {
  const PersonKeypair kp = keypair_of(who);
  RosterMemberEntry e;
  e.fingerprint_hex = hex_lower(kp.fingerprint());
  e.display_name = "member " + std::to_string(who);
  e.wrapped_items_key_hex = "0011";
  e.member_kem_ek_hex = hex_lower(kp.ml_kem_encapsulation_key());
  e.member_ed_pk_hex = hex_lower(kp.ed25519_public_key());
  e.member_mldsa_vk_hex = hex_lower(kp.ml_dsa_verifying_key());
  e.version = version;
  e.joined_at = 1700000000 + who;
  return e;
}

class RosterExtensionMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.data()[0] = 0x42;
    vault_.fill(0x61);
  }
  // The roster is keyed by fingerprint, so a second entry for the same member would replace the
  // first. The vault id is part of the sealing: a roster sealed for another vault does not open
  // under vault_.
  RosterEnvelope seal(std::initializer_list<RosterMemberEntry> entries, std::array<uint8_t, 16> vault) {
    RosterExtension roster;
    for (const auto& e : entries) roster[e.fingerprint_hex] = e;
    RosterEnvelope env;
    // A fixed nonce that differs with the number of members and the vault: for vault byte 0x61,
    // one member gives 0x62 and two give 0x63. A test can thus tell which envelope it holds, and a
    // fresh nonce from both.
    env.nonce.fill(static_cast<uint8_t>(roster.size() + vault[0]));
    env.ciphertext = *seal_membership_roster_blob(root_.span(), roster_canonical_json(roster), vault, env.nonce);
    return env;
  }
  // A blob that does not open fails the test here and yields an empty roster, so the caller can go
  // on to its own size checks without touching a missing value.
  RosterExtension open(const RosterEnvelope& env) {
    auto plain = open_membership_roster_blob(root_.span(), env.ciphertext, env.nonce, vault_);
    EXPECT_TRUE(plain);
    return plain ? parse_roster_extension(plain->view()).value_or(RosterExtension{}) : RosterExtension{};
  }
  // The reasons come back in the order they were logged, so a test can check several skips with
  // one comparison.
  std::vector<std::string> skips() {
    std::vector<std::string> out;
    for (const auto& e : log_.with_event("roster_merge_skipped")) out.push_back(std::string(e.field("reason")));
    return out;
  }
  test_support::LogCapture log_;
  Key32 root_;
  std::array<uint8_t, 16> vault_{};
};

TEST_F(RosterExtensionMerge, TheUnionIsSealedUnderAFreshNonce) {
  // Member 10 is at version 3 locally and at 5 in the incoming roster, and member 20 is only in
  // the incoming one. The union is then 10 at version 5 plus 20, exactly the incoming members.
  const auto a = entry(10, 3), b = entry(20, 1), a_newer = entry(10, 5);
  const RosterEnvelope local = seal({a}, vault_), incoming = seal({b, a_newer}, vault_);
  std::optional<RosterEnvelope> target = incoming;
  auto out = merge_roster_extension(&root_, target, local, incoming, vault_);
  EXPECT_TRUE(out.resealed);
  // Compares the members and not the bytes: the target was sealed again under another nonce and
  // still counts as the same as the incoming roster.
  EXPECT_TRUE(out.same_as_incoming);
  ASSERT_TRUE(target);
  EXPECT_NE(target->nonce, local.nonce);
  EXPECT_NE(target->nonce, incoming.nonce);
  auto merged = open(*target);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged.at(a.fingerprint_hex).version, 5u);  // the incoming, greater version

  // One side only: that side's members, sealed again.
  for (bool local_side : {true, false}) {
    std::optional<RosterEnvelope> t;
    std::optional<RosterEnvelope> l, i;
    (local_side ? l : i) = seal({a}, vault_);
    auto r = merge_roster_extension(&root_, t, l, i, vault_);
    EXPECT_TRUE(r.resealed);
    // With only the incoming side present the union equals it; with only the local side there is
    // nothing incoming to equal.
    EXPECT_EQ(r.same_as_incoming, !local_side);
    ASSERT_TRUE(t);
    EXPECT_EQ(open(*t).size(), 1u);
  }
  // Neither side: nothing happens and nothing is logged.
  std::optional<RosterEnvelope> none;
  EXPECT_FALSE(merge_roster_extension(&root_, none, std::nullopt, std::nullopt, vault_).resealed);
  EXPECT_FALSE(none);
  EXPECT_TRUE(skips().empty());
}

TEST_F(RosterExtensionMerge, WhatCannotBeMergedSafelyLeavesTheTargetAsItIs) {
  const RosterEnvelope good = seal({entry(10, 1)}, vault_);
  std::array<uint8_t, 16> other{};
  other.fill(0x62);
  // Sealed for vault 0x62 and opened under 0x61, so the local side cannot be read. The merge then
  // gives up as a whole and does not fall back to the side it can read.
  const RosterEnvelope foreign = seal({entry(20, 1)}, other);
  std::optional<RosterEnvelope> target = good;
  EXPECT_FALSE(merge_roster_extension(&root_, target, foreign, good, vault_).resealed);
  EXPECT_EQ(target->nonce, good.nonce);
  // Neither side has a roster, yet the missing key is logged. With a key the same call logs
  // nothing, as the test above shows, so the key is checked before the rosters.
  EXPECT_FALSE(merge_roster_extension(nullptr, target, std::nullopt, std::nullopt, vault_).resealed);
  EXPECT_EQ(target->ciphertext, good.ciphertext);
  EXPECT_EQ(skips(), (std::vector<std::string>{"unreadable_envelope", "no_root_key"}));
  // Starts as false, so the check at the end also fails if no such event was logged.
  bool local_had = false;
  for (const auto& e : log_.with_event("roster_merge_skipped"))
    if (e.field("reason") == "unreadable_envelope")
      local_had = e.field("local_had_roster") == "true" && e.field("remote_had_roster") == "true";
  EXPECT_TRUE(local_had);
}

TEST_F(RosterExtensionMerge, AnAdoptedRecordKeepsLocalRowsTheServerLacks) {
  VaultMeta base;
  base.kdf = KdfParams{8192, 1, 1, 0x13};
  base.vault_id.bytes = vault_;
  // The same wrap goes into both records, so they differ in nothing but the roster.
  MembershipWrap wrap;
  wrap.membership_nonce.fill(3);
  const RosterEnvelope local_roster = seal({entry(10, 1), entry(20, 1)}, vault_);
  const RosterEnvelope server_roster = seal({entry(10, 1)}, vault_);
  VaultMeta local = base, server = base;
  local.membership = MembershipWithRoster{wrap, local_roster.nonce, local_roster.ciphertext};
  server.membership = MembershipWithRoster{wrap, server_roster.nonce, server_roster.ciphertext};
  const Bytes local_bytes = encode_vault_meta_v2(local), server_bytes = encode_vault_meta_v2(server);

  // The local record has a member the server's lacks: the union is adopted.
  Bytes adopted = adopted_meta_with_roster_union(&root_, local_bytes, server_bytes);
  // The server has member 10 and the local record has 10 and 20. Its bytes cannot stand, because
  // taking them as they are would lose member 20.
  ASSERT_NE(adopted, server_bytes);
  auto parsed = parse_vault_meta(adopted);
  ASSERT_TRUE(parsed);
  const auto& held = std::get<MembershipWithRoster>(parsed->membership);
  EXPECT_EQ(open(RosterEnvelope{held.roster_nonce, held.roster_ciphertext}).size(), 2u);
  // Nothing to add: the server's bytes stand, so no device re-seals the
  // same rows back and forth. Without a root key, the same.
  EXPECT_EQ(adopted_meta_with_roster_union(&root_, server_bytes, local_bytes), local_bytes);
  // The rosters cannot be opened without the key, so the local member 20 is not carried over and
  // the server's record is adopted as it came.
  EXPECT_EQ(adopted_meta_with_roster_union(nullptr, local_bytes, server_bytes), server_bytes);
}

}  // namespace
}  // namespace zuvo::sync
