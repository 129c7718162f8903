// What an owner signs about the group beyond the first roster: rosters
// signed by one of the owner's devices, retirement statements, the records
// of a group-key rotation, the package's own refusals, the owner's person
// id, and the membership roster (the roster extension) with its merge and
// sealed form.
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <string>

#include "protocol/context_labels.h"
#include "protocol/group_package.h"
#include "protocol/group_records.h"
#include "protocol/hex.h"
#include "protocol/ml_dsa.h"
#include "protocol/person_key.h"

namespace zuvo {
namespace {

// The same b gives the same three key pairs every time, so a test can rebuild a person's
// fingerprint. One call uses the bytes b, b+1 and b+2 as fills, so the people here (1, 10, 20, 30,
// 40) are spaced to share none of them.
PersonKeypair keypair_of(uint8_t b) {
  std::array<uint8_t, 64> kem{};
  std::array<uint8_t, 32> ed{}, dsa{};
  kem.fill(b);
  ed.fill(uint8_t(b + 1));
  dsa.fill(uint8_t(b + 2));
  return person_keypair_from_seed(kem, ed, dsa);
}

// Rising bytes rather than one repeated byte: id_of(0x10) is 10 11 .. 1f, so a shifted or reversed
// copy would not compare equal.
std::array<uint8_t, 16> id_of(uint8_t first) {
  std::array<uint8_t, 16> id{};
  for (size_t i = 0; i < 16; ++i) id[i] = uint8_t(first + i);
  return id;
}

// Borrows the characters without copying, so the string must outlive the view; bytes_of_text below
// makes an owned copy instead.
ByteView text_bytes(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
Bytes bytes_of_text(std::string_view s) { return Bytes(s.begin(), s.end()); }

GroupRosterMember member_for(const PersonKeypair& kp, GroupRosterRole role, RosterMemberState state) {
  GroupRosterMember m;
  m.fingerprint_hex = hex_lower(kp.fingerprint());
  m.display_name = "member";
  m.role = role;
  m.state = state;
  // Just a live Member row carries a wrapped key; the owner's row and a tombstone are left without
  // one. The 2416 hex digits spell 1208 bytes, and a rotation has to replace them with a real
  // wrap.
  if (role == GroupRosterRole::Member && state == RosterMemberState::Live) m.wrapped_group_key_hex = std::string(2416, 'a');
  m.member_kem_ek_hex = hex_lower(kp.ml_kem_encapsulation_key());
  m.member_ed_pk_hex = hex_lower(kp.ed25519_public_key());
  m.member_mldsa_vk_hex = hex_lower(kp.ml_dsa_verifying_key());
  return m;
}

// A device's signing key from two seeds, with its public halves.
struct DeviceKeys {
  std::array<uint8_t, 32> ed_seed{}, dsa_seed{};
  // Both public halves in one array, the 32 Ed25519 bytes first and the ML-DSA key after them.
  // This is the form that RosterOwnerTrust::device_keys and verify_hybrid_signature take.
  std::array<uint8_t, kDeviceSigningKeysSize> verifying{};
  DeviceSigningPublicKeys public_keys;
  // Ed25519 seed first, ML-DSA seed second. Both have the same type, so swapping them would still
  // compile.
  DeviceSigningSeeds seeds() const { return {ed_seed, dsa_seed}; }
};
// Derives both key pairs from fixed seeds (b for Ed25519, b+1 for ML-DSA), so device_of(0x51) is
// the same device in every test that asks for it.
DeviceKeys device_of(uint8_t b) {
  DeviceKeys d;
  d.ed_seed.fill(b);
  d.dsa_seed.fill(uint8_t(b + 1));
  // libsodium writes the expanded secret key here along with the public key. It is dropped,
  // because signing in these tests starts from the seeds.
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(d.public_keys.ed25519_public_key.data(), sk.data(), d.ed_seed.data());
  d.public_keys.ml_dsa_verifying_key = ml_dsa_65_keygen(d.dsa_seed).public_key;
  std::copy_n(d.public_keys.ed25519_public_key.begin(), 32, d.verifying.begin());
  std::copy_n(d.public_keys.ml_dsa_verifying_key.begin(), kMlDsaPublicKeySize, d.verifying.begin() + 32);
  return d;
}

// Starting point of the rotation tests: a roster at epoch 4 with the owner, two live members (a_
// and b_) and one tombstone (gone_). googletest builds a new fixture object for each test, so no
// test sees another's changes. Tests that need a different roster alter a copy.
class GroupRotation : public ::testing::Test {
 protected:
  void SetUp() override {
    GroupRosterMember o = member_for(owner_, GroupRosterRole::Owner, RosterMemberState::Live);
    // The same account_ is later handed to verify_group_roster and build_rotation_records, so the
    // roster and those calls name one account.
    roster_.account_number_hash_hex = hex_lower(ByteView(account_));
    roster_.group_key_epoch = 4;
    roster_.owner_fingerprint_hex = o.fingerprint_hex;
    roster_.members = {o, member_for(a_, GroupRosterRole::Member, RosterMemberState::Live),
                       member_for(b_, GroupRosterRole::Member, RosterMemberState::Live),
                       member_for(gone_, GroupRosterRole::Member, RosterMemberState::Tombstone)};
    // The order of the fingerprints cannot be told from the seeds, so the rows are sorted after
    // they are built. Lower-case hex of equal length sorts the same way as the bytes it spells.
    std::sort(roster_.members.begin(), roster_.members.end(),
              [](const auto& x, const auto& y) { return x.fingerprint_hex < y.fingerprint_hex; });
    // This is the new key a rotation hands out, not the one in use at epoch 4; the rotation test
    // unwraps it again and compares.
    group_key_.fill(0x77);
  }
  PersonKeypair owner_ = keypair_of(1), a_ = keypair_of(10), b_ = keypair_of(20), gone_ = keypair_of(30);
  std::array<uint8_t, 16> account_ = id_of(0x10), vault_ = id_of(0x60);
  std::array<uint8_t, 32> group_key_{};
  GroupRosterPayload roster_;
  // Trusts the owner's person key and no device. It returns a fresh value, so a test can push a
  // device key onto its copy without affecting later calls.
  RosterOwnerTrust trust() const { return RosterOwnerTrust{owner_.public_keys(), {}}; }
};

// Signs one roster twice with the same seeds. The payload must come out identical while the ML-DSA
// signatures differ, because signing is randomised, and both records must verify. Nothing may
// therefore compare whole records or signatures for equality to tell whether two rosters are the
// same.
TEST_F(GroupRotation, ARosterSignedByAnOwnerDeviceVerifiesOnlyWhereThatDeviceIsTrusted) {
  const DeviceKeys device = device_of(0x51);
  auto first = sign_group_roster_v2(device.seeds(), roster_);
  auto second = sign_group_roster_v2(device.seeds(), roster_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->payload, second->payload);
  EXPECT_NE(first->signature.ml_dsa, second->signature.ml_dsa);  // hedged
  RosterOwnerTrust with_device = trust();
  with_device.device_keys.push_back(device.verifying);
  for (const auto* record : {&*first, &*second}) {
    EXPECT_TRUE(verify_group_roster(with_device, *record, account_));
    EXPECT_FALSE(verify_group_roster(trust(), *record, account_));  // the person key alone
  }
  // Under the version 1 label the same bytes do not verify.
  Bytes v1 = concat_bytes(text_bytes(labels::kSignGroupRosterV1), first->payload);
  // The label is joined in front of the payload before signing, so a signature made under one
  // label covers different bytes from the other's. The device key itself is right here; the
  // changed prefix alone makes the check fail.
  EXPECT_FALSE(verify_hybrid_signature(device.verifying, v1, first->signature));
  GroupRosterPayload invalid = roster_;
  // Appending the first row again also breaks the ascending order made in SetUp. The signer
  // reports an error instead of sorting the list or dropping the duplicate.
  invalid.members.push_back(invalid.members.front());  // a repeated fingerprint
  EXPECT_EQ(sign_group_roster_v2(device.seeds(), invalid).error(), GroupRecordError::InvalidRecord);
}

TEST_F(GroupRotation, RetirementStatementsAreThirtyThreeBytesAndSignedByThePerson) {
  // The replacement epoch must be exactly one above the retired one, and the retired epoch must
  // not be 0.
  struct Case {
    uint64_t retired, replacement;
    bool made;
  };
  // 5 to 5 and 5 to 7 miss the step of one. UINT64_MAX - 1 to UINT64_MAX is the last step that
  // fits. UINT64_MAX to 0 must be refused explicitly, since unsigned addition wraps and a bare
  // retired + 1 == replacement would accept it.
  for (const Case& c : {Case{1, 2, true}, Case{0, 1, false}, Case{5, 5, false}, Case{5, 7, false},
                        Case{UINT64_MAX - 1, UINT64_MAX, true}, Case{UINT64_MAX, 0, false}})
    EXPECT_EQ(encode_retirement_statement(c.retired, c.replacement, RetirementIdKind::VaultId, vault_).has_value(),
              c.made)
        << c.retired << " -> " << c.replacement;
  // Every byte within an epoch differs, so the expected text also fixes the byte order as
  // big-endian.
  auto s = encode_retirement_statement(0x0102030405060708, 0x0102030405060709, RetirementIdKind::AccountHash, account_);
  ASSERT_TRUE(s);
  // Eight bytes of retired epoch, eight of replacement and one kind byte, 01 for the account hash,
  // make 17. The 16-byte id follows from offset 17, which gives 33 in all.
  EXPECT_EQ(hex_lower(ByteView(s->data(), 17)), "01020304050607080102030405060709" "01");
  EXPECT_TRUE(std::equal(account_.begin(), account_.end(), s->begin() + 17));
  auto signed_ = sign_retirement_statement(owner_, *s);
  ASSERT_TRUE(signed_);
  EXPECT_TRUE(verify_person_signature(owner_.public_keys(),
                                      concat_bytes(text_bytes(labels::kSignGroupRetirementV1), signed_->payload),
                                      signed_->signature));
  // The label brings its own separator, so callers join label and payload directly and must not
  // add another.
  EXPECT_EQ(labels::kSignGroupRetirementV1.back(), '|');
}

// Removes a_ and follows the result the way a recipient would: verify the new roster, open the
// package with the owner's public keys, decode the wrap and unwrap the group key with b_'s own key
// pair.
TEST_F(GroupRotation, ARotationTombstonesTheRemovedMemberAndRewrapsForTheRest) {
  const std::string removed = hex_lower(a_.fingerprint());
  // With no device seeds and no attestation the person key signs the roster, which is why plain
  // trust() is enough to verify it below.
  auto records = build_rotation_records(owner_, std::nullopt, std::nullopt, roster_, removed, group_key_, account_, vault_);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->new_epoch, 5u);
  auto next = verify_group_roster(trust(), records->roster, account_);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->group_key_epoch, 5u);
  // Removal does not shorten the list: the row stays as a tombstone without a wrapped key, next to
  // the earlier tombstone, so four rows remain.
  ASSERT_EQ(next->members.size(), 4u);
  for (const auto& m : next->members) {
    if (m.fingerprint_hex == removed) {
      EXPECT_EQ(m.state, RosterMemberState::Tombstone);
      EXPECT_FALSE(m.wrapped_group_key_hex);
    }
  }
  // One package, for B only: not for the owner, the removed member or the
  // earlier tombstone. It opens to the new group key at the new epoch.
  ASSERT_EQ(records->packages.size(), 1u);
  auto payload = open_group_package(owner_.public_keys(), records->packages[0]);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->recipient_fingerprint_hex, hex_lower(b_.fingerprint()));
  EXPECT_EQ(payload->group_key_epoch, 5u);
  EXPECT_FALSE(payload->owner_device);
  auto wrap = decode_person_wrap_hex(payload->wrapped_group_key_hex);
  ASSERT_TRUE(wrap);
  // The additional data names the recipient's fingerprint and the account hash. It must be rebuilt
  // with the same values used for wrapping, or the authenticated open fails.
  auto key = open_from_person(b_, *wrap, person_wrap_items_key_aad(b_.fingerprint(), AccountHash::from(account_)));
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::equal(group_key_.begin(), group_key_.end(), key->view().begin()));
  for (const auto& m : next->members)
    if (m.fingerprint_hex == hex_lower(b_.fingerprint())) {
      // The roster row and the package carry the same wrap text, so b_ gets the same key from
      // either of them.
      EXPECT_EQ(m.wrapped_group_key_hex, payload->wrapped_group_key_hex);
    }

  // Two statements, the account hash first, both under the person key.
  ASSERT_EQ(records->retirements.size(), 2u);
  // Kind 1 marks an account hash and kind 2 a vault id. The byte sits at offset 16, right after
  // the two eight-byte epochs, and the id fills the rest.
  const uint8_t kinds[] = {1, 2};
  for (size_t i = 0; i < 2; ++i) {
    const auto& r = records->retirements[i];
    ASSERT_EQ(r.payload.size(), kRetirementStatementSize);
    EXPECT_EQ(r.payload[16], kinds[i]);
    EXPECT_TRUE(std::equal(r.payload.begin() + 17, r.payload.end(), (i == 0 ? account_ : vault_).begin()));
    EXPECT_TRUE(verify_person_signature(owner_.public_keys(),
                                        concat_bytes(text_bytes(labels::kSignGroupRetirementV1), r.payload),
                                        r.signature));
  }
}

// Each case changes one thing in a rotation that otherwise succeeds: removing a_ at epoch 4 under
// the person key. The second half supplies the device attestation that the fourth case lacks.
TEST_F(GroupRotation, RotationsThatCannotBeMadeAreRefusedBeforeAnythingIsSigned) {
  const DeviceKeys device = device_of(0x51);
  struct Case {
    const char* name;
    std::string removed;
    // When set, the device's seeds are passed but the attestation stays empty. A device may not
    // sign a rotation unless the owner's statement about it comes along.
    bool device_only;
    uint64_t epoch;
    GroupRecordError error;
  };
  // The last row differs in its error as well: UINT64_MAX has no following epoch, and that is
  // reported as CryptoFailure, while a bad member or a missing attestation is InvalidRecord.
  const Case cases[] = {
      {"the owner", hex_lower(owner_.fingerprint()), false, 4, GroupRecordError::InvalidRecord},
      {"no such member", hex_lower(keypair_of(40).fingerprint()), false, 4, GroupRecordError::InvalidRecord},
      {"already tombstoned", hex_lower(gone_.fingerprint()), false, 4, GroupRecordError::InvalidRecord},
      {"a device key without an attestation", hex_lower(a_.fingerprint()), true, 4, GroupRecordError::InvalidRecord},
      {"the last epoch", hex_lower(a_.fingerprint()), false, UINT64_MAX, GroupRecordError::CryptoFailure},
  };
  for (const Case& c : cases) {
    GroupRosterPayload r = roster_;
    r.group_key_epoch = c.epoch;
    std::optional<DeviceSigningSeeds> seeds;
    if (c.device_only) seeds = device.seeds();
    auto made = build_rotation_records(owner_, seeds, std::nullopt, r, c.removed, group_key_, account_, vault_);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error(), c.error) << c.name;
  }

  // With the device key and its owner-signed attestation the roster is the
  // device's and every package carries the attestation.
  DeviceId device_id{};
  device_id.fill(0x33);
  auto row = sign_device_binding_v2(owner_, device_id, owner_.fingerprint(), 1, false, device.public_keys);
  ASSERT_TRUE(row);
  OwnerDeviceAttestation attestation{hex_lower(ByteView(device_id)), *row};
  // Establishes that the attestation is good in itself, so the outcome below depends on how the
  // rotation uses it.
  ASSERT_TRUE(member_device_binding_valid(attestation, owner_.public_keys()));
  auto attested = build_rotation_records(owner_, device.seeds(), attestation, roster_, hex_lower(a_.fingerprint()),
                                         group_key_, account_, vault_);
  ASSERT_TRUE(attested);
  // The device signed this roster, so a verifier that knows just the person key rejects it until
  // the device key is added to its trust.
  EXPECT_FALSE(verify_group_roster(trust(), attested->roster, account_));
  RosterOwnerTrust with_device = trust();
  with_device.device_keys.push_back(device.verifying);
  EXPECT_TRUE(verify_group_roster(with_device, attested->roster, account_));
  ASSERT_EQ(attested->packages.size(), 1u);
  // The package still opens under the owner's person key although a device signed the roster. The
  // attestation inside lets the recipient learn of that device.
  EXPECT_EQ(open_group_package(owner_.public_keys(), attested->packages[0])->owner_device, attestation);
  // An attestation signed by someone else is refused for the package too.
  auto foreign = sign_device_binding_v2(b_, device_id, owner_.fingerprint(), 1, false, device.public_keys);
  ASSERT_TRUE(foreign);
  OwnerDeviceAttestation forged{attestation.device_id_hex, *foreign};
  EXPECT_EQ(build_rotation_records(owner_, device.seeds(), forged, roster_, hex_lower(a_.fingerprint()), group_key_,
                                   account_, vault_)
                .error(),
            GroupRecordError::InvalidRecord);
  // Calling the package signer directly shows that it makes the attestation check itself. With 0
  // in place of 2 and no attestation it fails with CryptoFailure instead.
  EXPECT_EQ(sign_group_package(owner_, b_.public_keys(), group_key_, account_, 2, forged).error(),
            GroupRecordError::InvalidRecord);
  EXPECT_EQ(sign_group_package(owner_, b_.public_keys(), group_key_, account_, 0, std::nullopt).error(),
            GroupRecordError::CryptoFailure);
}

// fill_owner_person_id edits the roster in place and returns whether it did. After a false result
// the whole roster is compared, to show that a refusal leaves nothing half changed.
TEST_F(GroupRotation, TheOwnersPersonIdIsFilledInOnlyOnItsOwnLiveRow) {
  const auto person = id_of(0x90);
  GroupRosterPayload r = roster_;
  EXPECT_FALSE(fill_owner_person_id(r, hex_lower(a_.fingerprint()), person));  // a member row
  EXPECT_EQ(r, roster_);
  ASSERT_TRUE(fill_owner_person_id(r, hex_lower(owner_.fingerprint()), person));
  for (const auto& m : r.members)
    if (m.role == GroupRosterRole::Owner) {
      EXPECT_EQ(m.person_id_hex, hex_lower(ByteView(person)));
    }
  const GroupRosterPayload filled = r;
  // A different id is offered on purpose: an id already present is kept, never overwritten.
  EXPECT_FALSE(fill_owner_person_id(r, hex_lower(owner_.fingerprint()), id_of(0x01)));  // already there
  EXPECT_EQ(r, filled);
}

// ---------------------------------------------------------------- membership roster

RosterMemberEntry entry_for(const PersonKeypair& kp, uint64_t version) {
  // Entries for one person differ just in version until a test changes more. The deleted flag,
  // role, previous fingerprint and transition stay at their defaults, which the writer leaves out.
  RosterMemberEntry e;
  e.fingerprint_hex = hex_lower(kp.fingerprint());
  e.display_name = "alpha";
  e.wrapped_items_key_hex = "00ff";
  e.member_kem_ek_hex = hex_lower(kp.ml_kem_encapsulation_key());
  e.member_ed_pk_hex = hex_lower(kp.ed25519_public_key());
  e.member_mldsa_vk_hex = hex_lower(kp.ml_dsa_verifying_key());
  e.version = version;
  e.joined_at = 1700000000;
  return e;
}

// Gives the bare object of one entry. In a roster it stands behind its fingerprint as key, which
// the tests add by hand when they build text.
std::string entry_text(const RosterMemberEntry& e) {
  std::string out;
  write_roster_member_entry_json(e, out);
  return out;
}

TEST(MembershipRoster, EntriesAreWrittenWithTheirDefaultsLeftOutAndReadBack) {
  const PersonKeypair a = keypair_of(10), b = keypair_of(20);
  RosterMemberEntry plain = entry_for(a, 1);
  const std::string text = entry_text(plain);
  // Counting colons counts keys because no value in this entry contains one.
  EXPECT_EQ(std::count(text.begin(), text.end(), ':'), 8);  // eight keys
  EXPECT_EQ(text.find("deleted"), std::string::npos);
  EXPECT_EQ(text.find("role"), std::string::npos);
  RosterMemberEntry full = entry_for(b, 7);
  full.deleted = true;
  full.role = GroupRosterRole::Owner;
  full.previous_fingerprint_hex = std::string(64, 'e');
  // This is not hex, yet it must survive the round trip below, so the reader does not check this
  // field's form.
  full.transition_hex = "anything";
  RosterExtension roster{{plain.fingerprint_hex, plain}, {full.fingerprint_hex, full}};
  const Bytes bytes = roster_canonical_json(roster);
  EXPECT_EQ(parse_roster_extension(bytes), roster);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find(' '), std::string::npos);
  EXPECT_EQ(roster_canonical_json({}), bytes_of_text("{}"));
  EXPECT_EQ(parse_roster_extension(bytes_of_text("{}")), RosterExtension{});

  const std::string fp = plain.fingerprint_hex;
  auto with = [&](std::string inner) { return "{\"" + fp + "\":" + inner + "}"; };
  // Edits the first match in the written entry. The searched text must occur there: otherwise find
  // returns npos and std::string::replace throws. A change to the writer's key order or spacing
  // can therefore break these cases.
  auto replace = [&](std::string from, std::string to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return with(t);
  };
  std::string upper_fp = fp;
  std::transform(upper_fp.begin(), upper_fp.end(), upper_fp.begin(), ::toupper);
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const std::string spelled_defaults = replace("\"joined_at\"", "\"deleted\":false,\"role\":\"member\",\"joined_at\"");
  // Unknown keys, whitespace and spelled-out defaults are accepted; missing, null, repeated or
  // malformed known fields are not. In the upper-case row the outer key and the inner fingerprint
  // are changed together, so they still agree and the letter case alone causes the refusal.
  const Case cases[] = {
      {"as written", with(text), true},
      {"defaults spelled out", spelled_defaults, true},
      {"role as an object", replace("\"joined_at\"", "\"role\":{\"owner\":null},\"joined_at\""), true},
      {"whitespace between tokens", " { \"" + fp + "\" : " + text + " } \n", true},
      {"an unknown key", replace("\"joined_at\"", "\"later\":[1,2],\"joined_at\""), true},
      {"fingerprint in upper case", "{\"" + upper_fp + "\":" + entry_text([&] { auto e = plain; e.fingerprint_hex = upper_fp; return e; }()) + "}", false},
      {"key and fingerprint differ", "{\"" + hex_lower(b.fingerprint()) + "\":" + text + "}", false},
      {"a short encapsulation key", replace(plain.member_kem_ek_hex, plain.member_kem_ek_hex.substr(1)), false},
      {"no wrapped items key", replace("\"00ff\"", "\"\""), false},
      {"no joined_at", replace(",\"joined_at\":1700000000", ""), false},
      {"no version", replace("\"version\":1,", ""), false},
      {"deleted as null", replace("\"joined_at\"", "\"deleted\":null,\"joined_at\""), false},
      {"a field twice", replace("\"version\":1,", "\"version\":1,\"version\":2,"), false},
      {"an array", "[" + text + "]", false},
      {"text after it", with(text) + "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_roster_extension(bytes_of_text(c.text)).has_value(), c.reads) << c.name;
  // Defaults spelled out read like the written form and are dropped again.
  EXPECT_EQ(roster_canonical_json(*parse_roster_extension(bytes_of_text(spelled_defaults))), bytes_of_text(with(text)));
  // Keys in descending order; a repeated key keeps the later entry.
  RosterMemberEntry later = plain;
  later.version = 9;
  // A fingerprint repeated in the outer object is allowed, unlike a field repeated inside an
  // entry. Three entries are written and two are read, with version 9 replacing version 1.
  const std::string two = "{\"" + hex_lower(b.fingerprint()) + "\":" + entry_text(entry_for(b, 1)) + ",\"" + fp + "\":" +
                          text + ",\"" + fp + "\":" + entry_text(later) + "}";
  auto read = parse_roster_extension(bytes_of_text(two));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 2u);
  EXPECT_EQ(read->at(fp).version, 9u);
}

// Every pair is merged in both directions and must keep the same entry, so two sides that exchange
// rosters end up equal whichever starts.
TEST(MembershipRoster, TheMergeKeepsTheGreaterVersionThenTheGreaterRow) {
  const PersonKeypair a = keypair_of(10), b = keypair_of(20);
  const std::string fa = hex_lower(a.fingerprint()), fb = hex_lower(b.fingerprint());
  auto one = [](const RosterMemberEntry& e) { return RosterExtension{{e.fingerprint_hex, e}}; };
  RosterMemberEntry v3 = entry_for(a, 3), v2 = entry_for(a, 2);
  // The older row is given a tombstone and a later name, both of which win a tie below, so v3 can
  // be kept for its version alone.
  v2.deleted = true;
  v2.display_name = "zeta";
  struct Case {
    const char* name;
    RosterMemberEntry left, right, kept;
  };
  // From here on both sides have version 4, so the rest of the row decides.
  RosterMemberEntry live = entry_for(a, 4), dead = entry_for(a, 4);
  dead.deleted = true;
  RosterMemberEntry alpha = entry_for(a, 4), beta = entry_for(a, 4);
  beta.display_name = "beta";
  RosterMemberEntry owner = entry_for(a, 4), member = entry_for(a, 4);
  // The role does not follow the alphabet: "member" sorts before "owner", yet the member row is
  // the one kept.
  owner.role = GroupRosterRole::Owner;
  RosterMemberEntry bare = entry_for(a, 4), moved = entry_for(a, 4);
  moved.previous_fingerprint_hex = fb;
  const Case cases[] = {
      {"the greater version, live though it is", v3, v2, v3},
      {"a tombstone over an equal live row", live, dead, dead},
      {"beta over alpha", alpha, beta, beta},
      {"member over owner", owner, member, member},
      {"a previous fingerprint over none", bare, moved, moved},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_roster_entries(one(c.left), one(c.right)).at(fa), c.kept) << c.name;
    EXPECT_EQ(merge_roster_entries(one(c.right), one(c.left)).at(fa), c.kept) << c.name << " (swapped)";
  }
  // Different fingerprints do not compete, so the merge holds both entries.
  auto both = merge_roster_entries(one(entry_for(a, 1)), one(entry_for(b, 1)));
  EXPECT_EQ(both.size(), 2u);
}

TEST(MembershipRoster, TheSealedRosterIsBoundToItsVaultAndSizeLimited) {
  std::array<uint8_t, 32> root{};
  root.fill(0x21);
  std::array<uint8_t, 24> nonce{};
  nonce.fill(0x05);
  const auto vault = id_of(0x60), other = id_of(0x61);
  // The smallest and largest sizes accepted. Sealing adds 32 bytes, so 65504 becomes 65536,
  // exactly 64 KiB.
  for (size_t size : {size_t(1), size_t(65504)}) {
    Bytes plain(size, 'x');
    auto sealed = seal_membership_roster_blob(root, plain, vault, nonce);
    ASSERT_TRUE(sealed) << size;
    EXPECT_EQ(sealed->size(), size + 32);
    auto opened = open_membership_roster_blob(root, *sealed, nonce, vault);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened->view().begin()));
    // Key, nonce and ciphertext are right and the vault id alone differs. The id is part of the
    // authenticated data, so opening fails instead of returning another vault's roster.
    EXPECT_EQ(open_membership_roster_blob(root, *sealed, nonce, other).error(), ProtocolError::AeadFailure);
  }
  // One byte above the limit and an empty roster are both refused at sealing, with the same error.
  EXPECT_EQ(seal_membership_roster_blob(root, Bytes(65505, 'x'), vault, nonce).error(), ProtocolError::InvalidVaultMeta);
  EXPECT_EQ(seal_membership_roster_blob(root, Bytes{}, vault, nonce).error(), ProtocolError::InvalidVaultMeta);
  const auto aad = membership_roster_aad(vault);
  // Length and single bytes are fixed here because opening needs exactly the data used for
  // sealing; a changed layout would make rosters sealed earlier unreadable.
  EXPECT_EQ(aad.size(), 51u);
  EXPECT_EQ(aad[10], 2);
  EXPECT_EQ(aad[12], 22);
}

}  // namespace
}  // namespace zuvo
