// Group roster records: the canonical JSON, the roster rules, the signed
// envelope's bounds, signing and verification, and the sealed roster.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>

#include "protocol/account_number.h"
#include "protocol/context_labels.h"
#include "protocol/group_records.h"
#include "protocol/hex.h"
#include "protocol/person_key.h"

namespace zuvo {
namespace {

// Follows a group roster through its whole path: built from person keys, checked against the
// roster rules, written as canonical bytes, signed, packed in an envelope and sealed, then back
// again. The refusal tests start from a valid roster or envelope and break one thing at a time.
// Keys come from fixed seeds filled with b, b + 1 and b + 2, so callers choose values far enough
// apart to share no part, as 1 and 9 do.
PersonKeypair keypair_of(uint8_t b) {
  std::array<uint8_t, 64> kem{};
  std::array<uint8_t, 32> ed{}, dsa{};
  kem.fill(b);
  ed.fill(uint8_t(b + 1));
  dsa.fill(uint8_t(b + 2));
  return person_keypair_from_seed(kem, ed, dsa);
}

// Sixteen consecutive bytes: id_of(0x10) is 10 11 12 up to 1f, the account hash that the expected
// roster text spells out.
std::array<uint8_t, 16> id_of(uint8_t first) {
  std::array<uint8_t, 16> id{};
  for (size_t i = 0; i < 16; ++i) id[i] = uint8_t(first + i);
  return id;
}

// Fingerprint and keys come from the same pair, as the roster rules demand. The wrapped key stays
// unset, so a live member who is not the owner needs one before the roster is valid.
GroupRosterMember member_for(const PersonKeypair& kp, GroupRosterRole role, RosterMemberState state) {
  GroupRosterMember m;
  m.fingerprint_hex = hex_lower(kp.fingerprint());
  m.role = role;
  m.state = state;
  m.member_kem_ek_hex = hex_lower(kp.ml_kem_encapsulation_key());
  m.member_ed_pk_hex = hex_lower(kp.ed25519_public_key());
  m.member_mldsa_vk_hex = hex_lower(kp.ml_dsa_verifying_key());
  return m;
}

// The owner alone, as a new person-held vault lists it.
GroupRosterPayload owner_roster(const PersonKeypair& kp) {
  GroupRosterMember owner = member_for(kp, GroupRosterRole::Owner, RosterMemberState::Live);
  owner.person_id_hex = hex_lower(ByteView(id_of(0x40)));
  GroupRosterPayload p;
  p.account_number_hash_hex = hex_lower(ByteView(id_of(0x10)));
  p.group_key_epoch = 1;
  // Copied before the member is moved into the list on the next line; after the move the string's
  // content is unspecified.
  p.owner_fingerprint_hex = owner.fingerprint_hex;
  p.members.push_back(std::move(owner));
  return p;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

class GroupRosterRecords : public ::testing::Test {
 protected:
  // The two pairs are made once and shared by all tests of the suite. Tests must treat them as
  // read-only, since a change would reach the tests that run later.
  static void SetUpTestSuite() {
    owner_ = new PersonKeypair(keypair_of(1));
    other_ = new PersonKeypair(keypair_of(9));
  }
  static void TearDownTestSuite() {
    delete owner_;
    delete other_;
  }
  // Null until SetUpTestSuite has run, so these must not be used in static initialisers.
  static PersonKeypair* owner_;
  static PersonKeypair* other_;
};
PersonKeypair* GroupRosterRecords::owner_ = nullptr;
PersonKeypair* GroupRosterRecords::other_ = nullptr;

TEST_F(GroupRosterRecords, CanonicalTextOfTheOwnerRoster) {
  const PersonKeypair& kp = *owner_;
  const std::string fp = hex_lower(kp.fingerprint());
  // Keys stand in a fixed declared order here, not sorted as in saved views. An unset wrapped key
  // or previous fingerprint is written as null rather than left out.
  const std::string expected =
      R"({"account_number_hash_hex":"101112131415161718191a1b1c1d1e1f","group_key_epoch":1,"owner_fingerprint_hex":")" +
      fp + R"(","members":[{"fingerprint_hex":")" + fp +
      R"(","person_id_hex":"404142434445464748494a4b4c4d4e4f","display_name":"","role":"owner","state":"live",)"
      R"("wrapped_group_key_hex":null,"member_kem_ek_hex":")" +
      hex_lower(kp.ml_kem_encapsulation_key()) + R"(","member_ed_pk_hex":")" + hex_lower(kp.ed25519_public_key()) +
      R"(","member_mldsa_vk_hex":")" + hex_lower(kp.ml_dsa_verifying_key()) +
      R"(","previous_fingerprint_hex":null,"continuity":"current"}]})";
  auto bytes = roster_canonical_bytes(owner_roster(kp));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(text_of(*bytes), expected);
  // 186 bytes of payload frame and 6,675 of an owner with a person id.
  EXPECT_EQ(bytes->size(), 186u + 6675u);
  // The plain writer gives the same text, as a single member leaves nothing to sort.
  EXPECT_EQ(write_group_roster_canonical_json(owner_roster(kp)), expected);
}

TEST_F(GroupRosterRecords, OptionalKeysAndEscapes) {
  GroupRosterMember m = member_for(*owner_, GroupRosterRole::Member, RosterMemberState::Tombstone);
  m.display_name = "a\"b\tc\xc3\xa9/";
  std::string out;
  write_roster_member_canonical_json(m, out);
  // Person id and transition are left out entirely when unset, unlike the two members that appear
  // as null below.
  EXPECT_EQ(out.find("person_id_hex"), std::string::npos);
  EXPECT_EQ(out.find("transition_hex"), std::string::npos);
  EXPECT_NE(out.find(R"("display_name":"a\"b\tc)" "\xc3\xa9" R"(/")"), std::string::npos);
  EXPECT_NE(out.find(R"("state":"tombstone","wrapped_group_key_hex":null,"member_kem_ek_hex")"), std::string::npos);
  EXPECT_NE(out.find(R"("previous_fingerprint_hex":null,"continuity":"current"})"), std::string::npos);
  // "t" is not hex, and it is written as it stands: the writer formats a member and leaves the
  // rules to validation.
  m.transition_hex = "t";
  m.previous_fingerprint_hex = std::string(64, 'a');
  m.continuity = RosterContinuity::OwnerConfirmed;
  out.clear();
  write_roster_member_canonical_json(m, out);
  EXPECT_TRUE(out.ends_with(R"("previous_fingerprint_hex":")" + std::string(64, 'a') +
                            R"(","continuity":"owner-confirmed","transition_hex":"t"})"));
  // The payload's keys keep their declared order, members last but one.
  GroupRosterPayload empty;
  // An empty payload breaks several roster rules and is still written, so callers of the plain
  // writer have to validate on their own.
  EXPECT_EQ(write_group_roster_canonical_json(empty),
            R"({"account_number_hash_hex":"","group_key_epoch":0,"owner_fingerprint_hex":"","members":[]})");
}

TEST_F(GroupRosterRecords, CanonicalBytesSortAndRefuseDuplicates) {
  GroupRosterPayload p = owner_roster(*owner_);
  p.members.push_back(member_for(*other_, GroupRosterRole::Member, RosterMemberState::Tombstone));
  // Puts the second person first, which sets the caller's order that is compared again further
  // down.
  std::reverse(p.members.begin(), p.members.end());
  // The expected text comes from the plain writer, which does not sort, over a copy sorted by
  // fingerprint. roster_canonical_bytes has to reach the same order by itself.
  GroupRosterPayload sorted = p;
  std::sort(sorted.members.begin(), sorted.members.end(),
            [](const auto& a, const auto& b) { return a.fingerprint_hex < b.fingerprint_hex; });
  auto bytes = roster_canonical_bytes(p);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(text_of(*bytes), write_group_roster_canonical_json(sorted));
  EXPECT_EQ(p.members[0].fingerprint_hex, hex_lower(other_->fingerprint()));  // the caller's order is kept
  // Two entries with one fingerprint have no single order and are refused rather than merged.
  p.members.push_back(p.members[0]);
  EXPECT_FALSE(roster_canonical_bytes(p));
}

TEST_F(GroupRosterRecords, RosterRules) {
  // The rules require members in fingerprint order, so the list is sorted here. Which person comes
  // first depends on the key material.
  const GroupRosterPayload base = [&] {
    GroupRosterPayload p = owner_roster(*owner_);
    p.members.push_back(member_for(*other_, GroupRosterRole::Member, RosterMemberState::Tombstone));
    std::sort(p.members.begin(), p.members.end(),
              [](const auto& a, const auto& b) { return a.fingerprint_hex < b.fingerprint_hex; });
    return p;
  }();
  // If the base were not valid, every case below would be refused for the wrong reason and the
  // table would prove nothing.
  ASSERT_TRUE(validate_roster_member(base));
  // Finds the owner by role, because the position depends on the sort. A change to a role makes
  // later lookups on the same payload unreliable, so the cases fetch a member before they alter
  // its role.
  auto owner_at = [](GroupRosterPayload& p) -> GroupRosterMember& {
    return p.members[0].role == GroupRosterRole::Owner ? p.members[0] : p.members[1];
  };
  auto member_at = [](GroupRosterPayload& p) -> GroupRosterMember& {
    return p.members[0].role == GroupRosterRole::Member ? p.members[0] : p.members[1];
  };
  struct Case {
    const char* name;
    std::function<void(GroupRosterPayload&)> change;
  };
  const Case cases[] = {
      {"epoch 0", [](auto& p) { p.group_key_epoch = 0; }},
      {"hash of 31 bytes", [](auto& p) { p.account_number_hash_hex.pop_back(); }},
      {"no members", [](auto& p) { p.members.clear(); }},
      {"capital fingerprint",
       [&](auto& p) {
         // Capital hex names the same bytes but is refused, which leaves one spelling per
         // fingerprint.
         auto& m = member_at(p);
         std::transform(m.fingerprint_hex.begin(), m.fingerprint_hex.end(), m.fingerprint_hex.begin(), ::toupper);
       }},
      {"out of order", [](auto& p) { std::swap(p.members[0], p.members[1]); }},
      {"person id of 31 digits", [&](auto& p) { owner_at(p).person_id_hex->pop_back(); }},
      {"keys of another person", [&](auto& p) { member_at(p).member_ed_pk_hex = owner_at(p).member_ed_pk_hex; }},
      {"two owners", [&](auto& p) { member_at(p).role = GroupRosterRole::Owner; }},
      {"no owner", [&](auto& p) { owner_at(p).role = GroupRosterRole::Member; }},
      {"owner tombstoned", [&](auto& p) { owner_at(p).state = RosterMemberState::Tombstone; }},
      {"owner with a wrapped key", [&](auto& p) { owner_at(p).wrapped_group_key_hex = std::string(2416, '0'); }},
      {"owner fingerprint differs", [&](auto& p) { p.owner_fingerprint_hex = member_at(p).fingerprint_hex; }},
      {"tombstone with a wrapped key", [&](auto& p) { member_at(p).wrapped_group_key_hex = std::string(2416, '0'); }},
      {"live member without a wrapped key", [&](auto& p) { member_at(p).state = RosterMemberState::Live; }},
      {"live member with a short wrapped key",
       [&](auto& p) {
         member_at(p).state = RosterMemberState::Live;
         // Two digits, one byte, less than the 2416 the rules ask for: the exact length counts,
         // not just that a key is there.
         member_at(p).wrapped_group_key_hex = std::string(2414, '0');
       }},
      {"previous fingerprint with continuity current",
       [&](auto& p) { member_at(p).previous_fingerprint_hex = std::string(64, 'a'); }},
      {"continuity changed without a previous fingerprint",
       [&](auto& p) { member_at(p).continuity = RosterContinuity::Changed; }},
      {"previous fingerprint equal to the current one",
       [&](auto& p) {
         // continuity is set to Changed as well, so the case can fail only because both
         // fingerprints are equal.
         member_at(p).previous_fingerprint_hex = member_at(p).fingerprint_hex;
         member_at(p).continuity = RosterContinuity::Changed;
       }},
  };
  for (const auto& c : cases) {
    // Works on a new copy, so no change carries over into the next case.
    GroupRosterPayload p = base;
    c.change(p);
    EXPECT_FALSE(validate_roster_member(p)) << c.name;
  }
  // The counterpart to the refusals: a live member with a full wrapped key, and a different
  // previous fingerprint together with a changed continuity, passes. The display name is free
  // text, control characters included.
  GroupRosterPayload live = base;
  member_at(live).state = RosterMemberState::Live;
  member_at(live).wrapped_group_key_hex = std::string(2416, 'f');
  member_at(live).previous_fingerprint_hex = std::string(64, 'a');
  member_at(live).continuity = RosterContinuity::Changed;
  member_at(live).display_name = "any \x01 text";
  EXPECT_TRUE(validate_roster_member(live));
}

TEST_F(GroupRosterRecords, OnlyTheCanonicalTextIsAccepted) {
  const std::string canonical = write_group_roster_canonical_json(owner_roster(*owner_));
  auto parsed = parse_canonical_group_roster(bytes_of(canonical));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, owner_roster(*owner_));
  // Replaces the first match only. from has to occur in the text: otherwise find returns npos and
  // replace throws out_of_range.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = canonical;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The rows with reads set to true are the important ones: their text gives a record, so only
  // writing that record again and comparing bytes reveals that the input was not canonical.
  // Without that step, one roster could be accepted in several spellings.
  struct Case {
    const char* name;
    std::string text;
    bool reads;  // the reader takes it; only the canonical comparison refuses
  };
  const Case cases[] = {
      {"space after a colon", replaced(R"("group_key_epoch":1)", R"("group_key_epoch": 1)"), true},
      {"extra key in a member", replaced(R"("display_name":"")", R"("display_name":"","nick":"x")"), true},
      {"role in object form", replaced(R"("role":"owner")", R"("role":{"owner":null})"), true},
      {"escaped plain letter", replaced(R"("role":"owner")", R"("role":"\u006fwner")"), true},
      {"transition present but null", replaced(R"("continuity":"current")", R"("continuity":"current","transition_hex":null)"), true},
      {"wrapped key left out", replaced(R"("wrapped_group_key_hex":null,)", ""), true},
      {"role Owner", replaced(R"("role":"owner")", R"("role":"Owner")"), false},
      {"epoch 1.0", replaced(R"("group_key_epoch":1)", R"("group_key_epoch":1.0)"), false},
      {"epoch -1", replaced(R"("group_key_epoch":1)", R"("group_key_epoch":-1)"), false},
      {"repeated key", replaced(R"("group_key_epoch":1)", R"("group_key_epoch":1,"group_key_epoch":1)"), false},
      {"missing continuity", replaced(R"(,"continuity":"current")", ""), false},
      {"trailing bytes", canonical + "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_group_roster_payload(c.text).has_value(), c.reads) << c.name;
    EXPECT_FALSE(parse_canonical_group_roster(bytes_of(c.text))) << c.name;
  }
  EXPECT_TRUE(read_group_roster_payload(canonical + " \n"));
  // The positional form reads as the same record but is never canonical.
  std::string positional = R"(["101112131415161718191a1b1c1d1e1f",1,")" + parsed->owner_fingerprint_hex + R"(",[]])";
  auto read = read_group_roster_payload(positional);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->group_key_epoch, 1u);
  EXPECT_FALSE(parse_canonical_group_roster(bytes_of(positional)));
  // The whole unsigned range reads; an epoch of 0 reads, and is refused by the rules.
  EXPECT_EQ(read_group_roster_payload(replaced(R"("group_key_epoch":1)", R"("group_key_epoch":18446744073709551615)"))
                ->group_key_epoch,
            UINT64_MAX);
  EXPECT_TRUE(read_group_roster_payload(replaced(R"("group_key_epoch":1)", R"("group_key_epoch":0)")));
}

TEST_F(GroupRosterRecords, SignedRosterVerifiesUnderTheOwnerOnly) {
  // The same id that owner_roster puts in the payload. Verification compares the two, so a signed
  // roster can't be passed off as that of another account.
  const auto hash = id_of(0x10);
  auto first = sign_group_roster_v1(*owner_, owner_roster(*owner_));
  auto second = sign_group_roster_v1(*owner_, owner_roster(*owner_));
  ASSERT_TRUE(first && second);
  // Two signings share the payload bytes but not the ML-DSA signature, so tests may compare
  // payloads and never whole records.
  EXPECT_EQ(first->payload, second->payload);
  EXPECT_NE(first->signature.ml_dsa, second->signature.ml_dsa);  // hedged
  // The second part lists device signing keys. It is empty at first, so only the owner's person
  // key can make a roster acceptable.
  RosterOwnerTrust trust{owner_->public_keys(), {}};
  auto verified = verify_group_roster(trust, *first, hash);
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified, owner_roster(*owner_));
  EXPECT_TRUE(verify_group_roster(trust, *second, hash));
  EXPECT_FALSE(verify_group_roster(trust, *first, id_of(0x11)));  // another account hash
  EXPECT_FALSE(verify_group_roster(RosterOwnerTrust{other_->public_keys(), {}}, *first, hash));
  // One flipped bit in either signature is enough for refusal, so both halves have to verify; a
  // good one does not make up for the other.
  SignedRecord bad_ed = *first;
  bad_ed.signature.ed25519[5] ^= 1;
  EXPECT_FALSE(verify_group_roster(trust, bad_ed, hash));
  SignedRecord bad_dsa = *first;
  bad_dsa.signature.ml_dsa[100] ^= 1;
  EXPECT_FALSE(verify_group_roster(trust, bad_dsa, hash));
  // The owner's person key signs with the version 1 label, not version 2:
  // listing the same keys as a device does not make a version 2 signature.
  auto v2 = hybrid_sign(*owner_, concat_bytes(ByteView(reinterpret_cast<const uint8_t*>(labels::kSignGroupRosterV2.data()),
                                                       labels::kSignGroupRosterV2.size()),
                                              first->payload));
  ASSERT_TRUE(v2);
  SignedRecord by_device{first->payload, *v2};
  EXPECT_FALSE(verify_group_roster(trust, by_device, hash));
  // A device entry is the 32-byte Ed25519 key followed directly by the ML-DSA key, hence the
  // offset of 32 in the second copy.
  std::array<uint8_t, kDeviceSigningKeysSize> device{};
  std::copy(owner_->ed25519_public_key().begin(), owner_->ed25519_public_key().end(), device.begin());
  std::copy(owner_->ml_dsa_verifying_key().begin(), owner_->ml_dsa_verifying_key().end(), device.begin() + 32);
  // Only the trust changes: the record that was refused with an empty device list is accepted once
  // its keys are listed.
  trust.device_keys.push_back(device);
  EXPECT_TRUE(verify_group_roster(trust, by_device, hash));
  // An invalid roster is never signed.
  GroupRosterPayload invalid = owner_roster(*owner_);
  invalid.group_key_epoch = 0;
  EXPECT_EQ(sign_group_roster_v1(*owner_, invalid).error(), GroupRecordError::InvalidRecord);
}

TEST(GroupSignedEnvelope, Bounds) {
  // An envelope is a 4-byte big-endian length, the payload and 3,373 bytes of signatures. The
  // largest payload gives 4 + 62,159 + 3,373 = 65,536 bytes, and one byte of payload gives 3,378.
  SignedRecord r;
  // Different fill bytes, so signatures swapped between writing and reading would show.
  r.signature.ed25519.fill(0xE1);
  r.signature.ml_dsa.fill(0xD5);
  r.payload.assign(kSignedEnvelopeMaxPayload, 'p');
  auto biggest = encode_signed_envelope(r);
  ASSERT_TRUE(biggest);
  EXPECT_EQ(biggest->size(), 65536u);
  EXPECT_EQ((*biggest)[0], 0x00);
  EXPECT_EQ((*biggest)[2], 0xF2);  // 62,159 = 0x0000F2CF
  EXPECT_EQ((*biggest)[3], 0xCF);
  auto back = parse_group_roster_record(*biggest);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, r.payload);
  EXPECT_EQ(back->signature.ed25519, r.signature.ed25519);
  EXPECT_EQ(back->signature.ml_dsa, r.signature.ml_dsa);
  // One byte over the limit is refused, and so is an empty payload.
  r.payload.push_back('p');
  EXPECT_FALSE(encode_signed_envelope(r));
  r.payload.clear();
  EXPECT_FALSE(encode_signed_envelope(r));
  r.payload = {'x'};
  auto smallest = encode_signed_envelope(r);
  ASSERT_TRUE(smallest);
  EXPECT_EQ(smallest->size(), 3378u);
  EXPECT_TRUE(parse_group_roster_record(*smallest));

  // The length field reads 0 and the size fits that exactly, 4 + 0 + 3,373, so it is the rule
  // against empty payloads that refuses it.
  Bytes zero_length(3377, 0);
  EXPECT_FALSE(parse_group_roster_record(zero_length));
  // The length must account for the entire input: one byte too many is refused just like one too
  // few.
  Bytes longer = *smallest;
  longer.push_back(0);
  EXPECT_FALSE(parse_group_roster_record(longer));
  Bytes shorter = *smallest;
  shorter.resize(3377);
  EXPECT_FALSE(parse_group_roster_record(shorter));
  Bytes too_big = *biggest;
  too_big.push_back(0);
  EXPECT_FALSE(parse_group_roster_record(too_big));
}

TEST_F(GroupRosterRecords, SealedRosterBindsKeyIdAndEpoch) {
  const auto id = id_of(0x10);
  Key32 group;
  group.data()[0] = 7;
  std::array<uint8_t, 24> nonce{};
  nonce.fill(0x24);
  auto record = sign_group_roster_v1(*owner_, owner_roster(*owner_));
  ASSERT_TRUE(record);
  auto sealed = seal_group_roster_blob(group.span(), id, 1, nonce, *record);
  ASSERT_TRUE(sealed);
  // The 24-byte nonce, the envelope with its 4-byte length, and 32 bytes of sealing overhead.
  EXPECT_EQ(sealed->size(), 24 + 4 + record->payload.size() + kHybridSignatureSize + 32);
  // The nonce stands unencrypted in front, so opening needs only the key, the id and the epoch.
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), sealed->begin()));
  auto opened = open_group_roster(group.span(), id, 1, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload, record->payload);
  // Opening returns the signed record with its signatures still unchecked by this test, so
  // verification follows as a step of its own.
  EXPECT_TRUE(verify_group_roster(RosterOwnerTrust{owner_->public_keys(), {}}, *opened, id));
  // Another epoch, another id or another key each makes opening fail, so a sealed roster can't be
  // moved to a different group or epoch.
  EXPECT_FALSE(open_group_roster(group.span(), id, 2, *sealed));
  EXPECT_FALSE(open_group_roster(group.span(), id_of(0x11), 1, *sealed));
  Key32 other;
  EXPECT_FALSE(open_group_roster(other.span(), id, 1, *sealed));
  // Nonce and overhead alone take 24 + 32 = 56 bytes, so 55 is one byte too short for any sealed
  // text.
  EXPECT_FALSE(open_group_roster(group.span(), id, 1, ByteView(sealed->data(), 55)));
  SignedRecord empty;
  EXPECT_FALSE(seal_group_roster_blob(group.span(), id, 1, nonce, empty));

  // An epoch with eight different bytes shows the byte order in the result.
  auto aad = group_roster_aad(id, 0x0102030405060708ull);
  // The bytes are added as single characters, because a NUL inside a literal would end the string
  // there.
  const std::string head = std::string(labels::kAadPrefixV2) + '\x02' + '\x00' + '\x11' + std::string(labels::kAadGroupRoster);
  EXPECT_EQ(std::string(aad.begin(), aad.begin() + 30), head);
  // The id fills the 16 bytes from offset 30, and the epoch follows at 46 with its highest byte
  // first.
  EXPECT_TRUE(std::equal(id.begin(), id.end(), aad.begin() + 30));
  const uint8_t epoch[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(std::equal(std::begin(epoch), std::end(epoch), aad.begin() + 46));
}

}  // namespace
}  // namespace zuvo

namespace zuvo {
namespace {

// The person's account number: the top 95 bits of the 16-byte person id.
TEST(GroupPersonAccountNumber, TopNinetyFiveBitsOfTheId) {
  std::array<uint8_t, 16> counting{};
  for (size_t i = 0; i < 16; ++i) counting[i] = uint8_t(i);
  // The number is the id shifted right by 33 bits. For 00 01 02 03 and so on, the upper part is
  // 0x00010203 >> 1 = 0x8101; the bit shifted out becomes the top bit of the lower part, which
  // therefore starts with 0x82.
  EXPECT_EQ(account_number_from_hash(counting).display, format_account_number(0x8101, 0x8202830384048505ull).display);
  std::array<uint8_t, 16> ones{};
  ones.fill(0xff);
  // All 95 bits set: 31 in the upper part and 64 in the lower.
  EXPECT_EQ(account_number_from_hash(ones).display, format_account_number(0x7fffffff, UINT64_MAX).display);
  // The low 33 bits of the id do not take part.
  std::array<uint8_t, 16> low = ones;
  low[15] = 0;
  low[12] = 0xfe;
  low[11] = 0xfe;  // bit 32
  EXPECT_EQ(account_number_from_hash(low).display, account_number_from_hash(ones).display);
  low[11] = 0xfd;  // bit 33, the lowest one kept
  EXPECT_NE(account_number_from_hash(low).display, account_number_from_hash(ones).display);
}

}  // namespace
}  // namespace zuvo
