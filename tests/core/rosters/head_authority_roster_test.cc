// The head authority of a shared vault built from its verified roster: who
// may sign, whether this device signs with its bound key, and which pulled
// heads verify.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/plugins/sync/person/person_account.h"
#include "core/plugins/sync/planes/head_authority.h"
#include "core/plugins/sync/planes/head_signer.h"
#include "core/rosters/roster_fixture.h"

namespace zuvo::roster_test {
namespace {

using sync::AuthorityCause;
using sync::AuthorityVerdict;
using sync::DeviceResolved;
using sync::DeviceUnresolved;
using sync::SignedHeadContext;
using test_support::LogCapture;
using test_support::run;
using Mode = FixedKeyProvider::Mode;

// 32 hex digits, that is 16 bytes of 0xaa. The same text serves as the device id in the state file
// and as the key of this device's binding row, so the two must stay equal.
const std::string kActorHex(32, 'a');
DeviceId actor() { return *parse_hex_id16(kActorHex); }

// The tier gets a copy of the group key, so the vault keeps its own for sealing and further calls.
// An empty result means that no authority could be built at all.
std::optional<SignedHeadContext> resolve(RosterVault& v) {
  KeyTier tier{KeyTier::Kind::Group, v.group_key.copy()};
  return run(sync::resolve_head_authority(v.paths, v.io, v.root, v.state, tier));
}

// Folds both outcomes into one value, so that the table can state a resolved device as cause None.
AuthorityCause cause_of(const SignedHeadContext& c) {
  if (std::holds_alternative<DeviceResolved>(c.device_resolution)) return AuthorityCause::None;
  return std::get<DeviceUnresolved>(c.device_resolution).cause;
}

// The counter and the single version entry are both 4, so the body agrees with itself. The kind is
// left open; the builders further down set it before they sign.
VaultHead head_body(std::span<const uint8_t, 16> vault_id) {
  VaultHead h;
  std::copy(vault_id.begin(), vault_id.end(), h.subject_id.begin());
  h.content_digest.fill(0x5c);
  h.head_counter = 4;
  h.version_vector.push_back(VersionEntry{actor(), 4});
  return h;
}

// The defaults describe the good outcome, a verified roster and a device that signs. Rows are
// filled by position, so one that states a cause must also spell out the two flags before it.
struct Case {
  const char* name;
  Mode key;                                          // this device's key store
  bool hold = true;                                  // the owner's identity is held
  std::function<void(RosterVault&)> arrange;         // rows, roster, files
  // False means that resolving yields nothing, and the verdict is then Refuse whatever the later
  // fields say.
  bool context = true;
  // False means that the context was not built from a verified roster. The cause is not compared
  // in that case, only the verdict.
  bool roster_path = true;
  AuthorityCause cause = AuthorityCause::None;
  AuthorityVerdict verdict = AuthorityVerdict::Author;
};

// The id bytes and the key pair come from the same seed, so the code names the keys of
// person(seed).
std::string own_code_of(uint8_t seed) {
  PersonId id{};
  id.fill(seed);
  return format_person_code(id, person(seed).public_keys());
}

// The state file of this device with the vault's own identity code.
void own_code(RosterVault& v, const std::string& code) {
  // The file is replaced whole, so the device id is written again beside the code; otherwise the
  // case would lose its id as well.
  v.write_file_text("sync-state.json",
                    nlohmann::json{{"device_id_hex", kActorHex}, {"own_identity_code", code}}.dump());
}

TEST(RosterHeadAuthority, CausesAndVerdicts) {
  // This key goes into the device's key store. The other one is never installed and appears only
  // inside a row, which makes the row name a key this device does not have.
  const auto own = device_key(0x31);
  const auto other_key = device_key(0x41);
  // Returns a function that stores one row for this device, signed by the given person. The
  // captures are by value because the call happens later, in the loop. Without keys the row is the
  // first form, which names no signing key.
  auto bind = [](uint8_t signer, std::optional<DeviceSigningPublicKeys> keys, bool tombstone = false) {
    return [signer, keys, tombstone](RosterVault& v) {
      v.store_map({{kActorHex, v.row(person(signer), actor(), keys, 1, tombstone)}});
    };
  };
  // The verdict depends on both keys. With the owner's identity held, a device that cannot use its
  // bound key is still an Author, through the person key. With the identity locked, the same cause
  // leaves ReadOnly. NoBindingRow shows both: Author when held, ReadOnly when locked.
  const std::vector<Case> cases = {
      {"bound device key signs", Mode::Present, true, bind(1, public_half(own))},
      // The identity locked: the person key is the one the vault's own
      // identity code names, and the bound key still signs.
      {"bound key while the identity is locked", Mode::Present, false,
       [&](RosterVault& v) {
         own_code(v, own_code_of(1));
         bind(1, public_half(own))(v);
       }},
      {"identity locked, key missing while bound", Mode::Absent, false,
       [&](RosterVault& v) {
         own_code(v, own_code_of(1));
         bind(1, public_half(own))(v);
       },
       true, true, AuthorityCause::KeyMissingWhileBound, AuthorityVerdict::ReadOnly},
      {"identity locked, no row", Mode::Present, false, [&](RosterVault& v) { own_code(v, own_code_of(1)); }, true,
       true, AuthorityCause::NoBindingRow, AuthorityVerdict::ReadOnly},
      {"identity locked and no own code", Mode::Present, false, bind(1, public_half(own)), false},
      {"identity locked and an own code that does not parse", Mode::Present, false,
       [&](RosterVault& v) {
         // A code that does not parse counts the same as none: no person key is known to check the
         // roster against, so there is no context.
         own_code(v, "not a person code");
         bind(1, public_half(own))(v);
       },
       false},
      {"no binding row", Mode::Present, true, [](RosterVault&) {}, true, true, AuthorityCause::NoBindingRow},
      {"tombstoned row", Mode::Present, true, bind(1, public_half(own), true), true, true,
       AuthorityCause::NoBindingRow},
      {"row names another key", Mode::Present, true, bind(1, public_half(other_key)), true, true,
       AuthorityCause::RowNamesDifferentKey},
      {"row signed by someone outside the roster", Mode::Present, true, bind(2, public_half(own)), true, true,
       AuthorityCause::RowUnverified},
      {"key missing while bound", Mode::Absent, true, bind(1, public_half(own)), true, true,
       AuthorityCause::KeyMissingWhileBound},
      {"no key and a first-form row", Mode::Absent, true, bind(1, std::nullopt), true, true,
       AuthorityCause::NoKeyAtRest},
      {"key unreadable", Mode::Broken, true, bind(1, public_half(own)), true, true,
       AuthorityCause::KeyUnreadable},
      {"no device id", Mode::Present, true,
       [](RosterVault& v) {
         // Replaces the state file with an empty object, which removes the device id recorded
         // before.
         v.write_file_text("sync-state.json", "{}");
         v.paths.has_account = false;
       },
       true, true, AuthorityCause::NoDeviceId},
      {"binding store unreadable", Mode::Present, true,
       [](RosterVault& v) { v.write_file_text("vault.device-bindings", "ZUU5 not a sealed map at all......"); }, true,
       true, AuthorityCause::NoHeadContext},
      {"roster signed by another person", Mode::Present, true,
       [&](RosterVault& v) {
         // Replaces the roster set up by the loop. Its signature now comes from person 2, while
         // the identity held is person 1's.
         v.sign_roster_by(person(2));
         bind(1, public_half(own))(v);
       },
       true, false, AuthorityCause::NoHeadContext, AuthorityVerdict::ReadOnly},
      {"roster sealed under another epoch", Mode::Present, true,
       [&](RosterVault& v) {
         // The record is correctly signed by the owner and only the seal uses epoch + 1, so the
         // epoch alone costs the vault its roster.
         auto record = sign_group_roster_v1(person(1), v.owner_roster(person(1)));
         v.put_roster(v.seal(*record, v.epoch + 1));
         bind(1, public_half(own))(v);
       },
       true, false, AuthorityCause::NoHeadContext, AuthorityVerdict::ReadOnly},
  };
  // Each case gets a new vault, so no file carries over. The arrange step runs last because
  // several cases overwrite what the common steps wrote. The key is copied in since later cases
  // need it again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RosterVault v;
    v.sign_roster_by(person(1));
    v.record_sync_device_id(kActorHex);
    if (c.hold) v.hold_person(1);
    install_key(c.key, own.copy());
    c.arrange(v);
    auto ctx = resolve(v);
    ASSERT_EQ(ctx.has_value(), c.context);
    if (!ctx) {
      // Without a context there is nothing to sign or verify with, which is stricter than
      // ReadOnly.
      EXPECT_EQ(sync::decide_head_authority(true, nullptr).verdict, AuthorityVerdict::Refuse);
      continue;
    }
    EXPECT_EQ(ctx->roster_path, c.roster_path);
    if (c.roster_path) {
      EXPECT_EQ(cause_of(*ctx), c.cause);
    }
    EXPECT_EQ(sync::decide_head_authority(true, &*ctx).verdict, c.verdict);
  }
  // The installed provider outlives the vaults of this test, so it is reset here; a later test
  // would otherwise find the last case's key.
  device_binding::reset_device_key_provider_for_testing();
}

TEST(RosterHeadAuthority, AnUnreadableStoreIsLoggedAndThePersonKeyStillSigns) {
  RosterVault v;
  v.sign_roster_by(person(1));
  v.record_sync_device_id(kActorHex);
  v.hold_person(1);
  install_key(Mode::Present, device_key(0x31));
  v.write_file_text("vault.device-bindings", "ZUU5 not a sealed map at all......");
  // Capture starts before the call, because the event is written while the authority is being
  // resolved.
  LogCapture logs;
  auto ctx = resolve(v);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(logs.with_event("binding_store_unreadable").size(), 1u);
  // The table above gives this damage the cause NoHeadContext. The decision is still Author with
  // cause None, since the held person key can sign; the trouble shows only in the context and the
  // log.
  EXPECT_EQ(sync::decide_head_authority(true, &*ctx), (sync::AuthorityDecision{AuthorityVerdict::Author, AuthorityCause::None}));
  auto signed_head = sync::sign_head(&ctx->authority, head_body(v.vault_id()));
  ASSERT_TRUE(signed_head);
  // Reads the kind byte from the record itself, which proves that the person key signed although a
  // device key is installed.
  EXPECT_EQ(signed_head->record[kSignedHeadKindOffset], kVaultHeadPersonKind);
  device_binding::reset_device_key_provider_for_testing();
}

// Heads this device pulls: signed by the bound device, by a device whose
// row is forged or missing, by the roster's person and by a stranger.
TEST(RosterHeadAuthority, PulledHeadsVerifyOnlyForBoundDevicesAndRosterMembers) {
  RosterVault v;
  v.sign_roster_by(person(1));
  v.record_sync_device_id(kActorHex);
  v.hold_person(1);
  const auto own = device_key(0x31), peer = device_key(0x51), forged = device_key(0x61);
  install_key(Mode::Present, own.copy());
  const DeviceId peer_id = binding_test::device_id_of(0x0b), forged_id = binding_test::device_id_of(0x0c);
  // The first two rows are signed by person 1, the only roster member. The third is signed by
  // person 3, so its own signature is sound but its signer does not count.
  v.store_map({{kActorHex, v.row(person(1), actor(), public_half(own))},
               {hex_lower(ByteView(peer_id)), v.row(person(1), peer_id, public_half(peer))},
               {hex_lower(ByteView(forged_id)), v.row(person(3), forged_id, public_half(forged))}});
  auto ctx = resolve(v);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(cause_of(*ctx), AuthorityCause::None);
  EXPECT_EQ(ctx->authority.verify.device_signers.size(), 2u);  // the forged row is no signer

  const VaultHead body = head_body(v.vault_id());
  // Builds a head directly from an id and a key without asking the authority, so it can also make
  // heads that this device would never sign. The kind is set on a copy before signing, and the
  // shared body stays as it was.
  auto by = [&](const DeviceId& id, const device_binding::DeviceSigningKey& key) {
    VaultHead b = body;
    b.kind = kVaultHeadDeviceKind;
    auto h = sync::build_device_signed_head(b, id, key);
    EXPECT_TRUE(h);
    return h->record;
  };
  // The author id is worked out from the signer's public keys and the vault id, so person 3's head
  // carries an id of its own and not the owner's.
  auto by_person = [&](const PersonKeypair& kp) {
    VaultHead b = body;
    b.kind = kVaultHeadPersonKind;
    auto h = sync::build_person_signed_head(b, head_author_id(kp.public_keys(), v.vault_id()), kp);
    EXPECT_TRUE(h);
    return h->record;
  };
  const auto& authority = ctx->authority.verify;
  EXPECT_TRUE(verify_signed_head(authority, by(peer_id, peer)));
  EXPECT_TRUE(verify_signed_head(authority, by(actor(), own)));
  EXPECT_FALSE(verify_signed_head(authority, by(forged_id, forged)));   // row by a stranger
  // The peer's key is bound, but under id 0x0b. Under 0x0d it has no row, so a known key is not
  // enough without its own device id.
  EXPECT_FALSE(verify_signed_head(authority, by(binding_test::device_id_of(0x0d), peer)));  // not bound there
  EXPECT_TRUE(verify_signed_head(authority, by_person(person(1))));
  EXPECT_FALSE(verify_signed_head(authority, by_person(person(3))));
  // A bound device's head with its ML-DSA-65 half broken is refused.
  Bytes broken = by(peer_id, peer);
  // An Ed25519 signature takes 64 bytes, so offset 74 lies beyond it in the ML-DSA-65 part. The
  // Ed25519 half is untouched, which shows that one good half does not carry a head.
  broken[64 + 10] ^= 1;
  EXPECT_FALSE(verify_signed_head(authority, broken));

  // This device signs with its own bound key.
  auto own_head = sync::sign_head(&ctx->authority, body);
  ASSERT_TRUE(own_head);
  EXPECT_EQ(own_head->record[kSignedHeadKindOffset], kVaultHeadDeviceKind);
  // Closes the loop: what the signing side of the context makes, its verifying side accepts.
  EXPECT_TRUE(verify_signed_head(authority, own_head->record));
  device_binding::reset_device_key_provider_for_testing();
}

// A member's device holds the member's identity, not the owner's: the
// roster verifies against the owner code its installation kept, and only
// that code. The owner's own vault keeps no code and uses the held keys.
TEST(RosterHeadAuthority, AMemberVerifiesTheRosterAgainstTheKeptOwnerCode) {
  PersonId owner_id{};
  owner_id.fill(1);
  const std::string owner_code = format_person_code(owner_id, person(1).public_keys());
  // Carries the owner's person id with person 3's keys, so that case can fail only because of the
  // keys.
  const std::string stranger_code = format_person_code(owner_id, person(3).public_keys());
  // The held seed says whose identity the device has: 1 is the owner, 2 the member. A missing code
  // means that the key is absent from the state file, not that it is empty.
  struct MemberCase {
    const char* name;
    uint8_t held;
    std::optional<std::string> owner_code;
    bool roster_path;
  };
  const std::vector<MemberCase> cases = {
      {"member with the kept owner code", 2, owner_code, true},
      {"member without a kept code", 2, std::nullopt, false},
      {"member whose kept code is another person's", 2, stranger_code, false},
      {"member whose kept code does not parse", 2, owner_code.substr(0, owner_code.size() - 2), false},
      {"owner without a kept code", 1, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RosterVault v;
    // The member is added before signing, because the signature has to cover the full member list.
    GroupRosterPayload roster = v.owner_roster(person(1));
    GroupRosterMember member = roster_member(person(2), GroupRosterRole::Member);
    member.wrapped_group_key_hex = std::string(kGroupWrapHexDigits, 'a');  // not opened here
    roster.members.push_back(member);
    auto record = sign_group_roster_v1(person(1), roster);
    ASSERT_TRUE(record);
    v.put_roster(v.seal(*record));
    nlohmann::json state = {{"device_id_hex", kActorHex}};
    if (c.owner_code) state["owner_identity_code"] = *c.owner_code;
    v.write_file_text("sync-state.json", state.dump());
    v.hold_person(c.held);
    // With no device key the verdict rests on the held person key alone, so it shows directly
    // whether the roster was accepted.
    install_key(Mode::Absent);
    auto ctx = resolve(v);
    // A context exists even where the roster does not verify. Such a member falls to ReadOnly and
    // not to Refuse.
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->roster_path, c.roster_path);
    // The held person is a roster member, so a verified roster lets it sign.
    EXPECT_EQ(sync::decide_head_authority(true, &*ctx).verdict,
              c.roster_path ? AuthorityVerdict::Author : AuthorityVerdict::ReadOnly);
    if (c.roster_path) {
      // The owner and the member are both accepted as head signers, whichever of the two this
      // device holds.
      EXPECT_EQ(ctx->authority.verify.person_signers.size(), 2u);
    }
  }
  device_binding::reset_device_key_provider_for_testing();
}

TEST(RosterHeadAuthority, MemberKeysAreTheLiveMembersInRosterOrder) {
  auto a = person(1), b = person(2), c = person(3);
  // Three entries, of which two are spoiled below in different ways.
  std::vector<GroupRosterMember> members = {roster_member(a, GroupRosterRole::Owner),
                                            roster_member(b, GroupRosterRole::Member),
                                            roster_member(c, GroupRosterRole::Member)};
  members[1].state = RosterMemberState::Tombstone;
  // "zz" is not hex, so no key can be read from it. The entry is skipped and the other members
  // still count; together with the tombstone that leaves one key of three.
  members[2].member_ed_pk_hex = "zz";
  auto keys = sync::collect_roster_member_keys(members);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], a.public_keys());
}

}  // namespace
}  // namespace zuvo::roster_test
