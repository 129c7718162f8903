// Head authority: the status-change table and verdict log, the signer sets,
// the verdict of a cycle, the resolution of a vault's context and this
// device's signing key for a roster.
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "core/device_binding/binding_fixture.h"
#include "core/plugins/sync/planes/head_authority.h"
#include "core/support/test_support.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

using binding_test::VaultFixture;
using test_support::LogCapture;
using test_support::run;
using V = AuthorityVerdict;
using C = AuthorityCause;

// Fills all sixteen bytes with one value, so equal arguments give equal vault ids and vid(1) and
// vid(2) stand for two different vaults.
std::array<uint8_t, 16> vid(uint8_t b) {
  std::array<uint8_t, 16> v{};
  v.fill(b);
  return v;
}

// status_changed takes no table argument, so what it remembers outlives the call. The first value
// seen for a name counts as a change, and names are kept apart: test_key_2 with 2 answers true
// although test_key_1 already holds 2. The names must be unused elsewhere in the process, or the
// first check would fail.
TEST(HeadAuthorityStatus, TableAnswersChangesOnly) {
  // Empty input runs no round, so the result is the 64-bit FNV-1a offset basis itself. "a" is the
  // shortest input that goes through the xor and the multiply.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_TRUE(status_changed("test_key_1", 1));
  EXPECT_FALSE(status_changed("test_key_1", 1));
  EXPECT_TRUE(status_changed("test_key_1", 2));
  EXPECT_FALSE(status_changed("test_key_1", 2));
  EXPECT_TRUE(status_changed("test_key_2", 2));

  // The same verdict with another cause must hash differently, or a change of cause alone would
  // look like no change and go unlogged.
  EXPECT_NE(authority_verdict_fingerprint(V::ReadOnly, C::RowUnverified),
            authority_verdict_fingerprint(V::ReadOnly, C::NoBindingRow));
  // The separator keeps the pair apart from the joined text.
  EXPECT_EQ(authority_verdict_fingerprint(V::Author, C::None), fnv1a64("author\x1Fnone"));
  EXPECT_NE(authority_verdict_fingerprint(V::Author, C::None), fnv1a64("authornone"));
}

// Four calls give two lines, because a repeated pair is dropped and a new cause under the same
// verdict is not. The count of 2 also needs the pair recorded before the first call to be
// something other than read_only with no_binding_row.
TEST(HeadAuthorityStatus, VerdictLoggedOncePerChange) {
  LogCapture logs;
  log_authority_verdict_change(V::ReadOnly, C::NoBindingRow);
  log_authority_verdict_change(V::ReadOnly, C::NoBindingRow);
  log_authority_verdict_change(V::ReadOnly, C::RowUnverified);
  log_authority_verdict_change(V::ReadOnly, C::RowUnverified);
  auto events = logs.with_event("head_authority_verdict");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].field("cause"), "no_binding_row");
  EXPECT_EQ(events[1].field("cause"), "row_unverified");
  EXPECT_EQ(events[1].field("verdict"), "read_only");
}

// The unlock hint and the reason are separate answers, and neither can be derived from the other:
// KeyMissingWhileBound is fixed by an unlock just as NoKeyAtRest is, yet it reports
// device_key_missing instead of identity_locked.
TEST(HeadAuthorityStatus, CauseTable) {
  struct Row {
    C cause;
    const char* name;
    bool fixes;
    const char* reason;
  };
  for (auto r : std::vector<Row>{{C::NoHeadContext, "no_head_context", false, "uploads_blocked"},
                                 {C::NoPersonSession, "no_person_session", true, "identity_locked"},
                                 {C::KeyUnreadable, "key_unreadable", false, "uploads_blocked"},
                                 {C::NoKeyAtRest, "no_key_at_rest", true, "identity_locked"},
                                 {C::KeyMissingWhileBound, "key_missing_while_bound", true, "device_key_missing"}}) {
    EXPECT_EQ(authority_cause_name(r.cause), r.name);
    EXPECT_EQ(identity_unlock_would_fix(r.cause), r.fixes) << r.name;
    EXPECT_EQ(pull_only_reason(r.cause), r.reason) << r.name;
  }
}

// The ML-DSA key is filled with b + 1 so that the two public keys of one context differ: device(3)
// has Ed25519 bytes of 3 and ML-DSA bytes of 4. No seed is set here, so these contexts serve
// comparisons of ids and public keys, not signing.
DeviceSigningContext device(uint8_t b) {
  DeviceSigningContext d;
  d.key.ed25519_public_key.fill(b);
  d.key.ml_dsa_verifying_key.fill(static_cast<uint8_t>(b + 1));
  d.device_id.fill(b);
  return d;
}

// Takes the public half of a signing context, in the form the signer set holds. std::copy does not
// check lengths, so the destination array must have room for the whole ML-DSA key.
DeviceSigner signer_of(const DeviceSigningContext& d) {
  DeviceSigner s;
  s.ed25519_public_key = d.key.ed25519_public_key;
  std::copy(d.key.ml_dsa_verifying_key.begin(), d.key.ml_dsa_verifying_key.end(), s.mldsa65_verifying_key.begin());
  s.device_id = d.device_id;
  return s;
}

// The authority is moved into each call and assigned from its result, so every step must take the
// returned value and not the moved-from one.
TEST(HeadAuthoritySigners, DeviceKeyJoinsTheSignerSetOnce) {
  auto person = binding_test::person(1);
  auto a = head_authority(person.copy(), vid(1), {person.public_keys()});
  ASSERT_TRUE(a.person_author_id);
  // The author id depends on the vault as well as the person: the same public keys under vid(2)
  // give another id, so an id from one vault does not name the person in another.
  EXPECT_EQ(*a.person_author_id, head_author_id(person.public_keys(), vid(1)));
  EXPECT_NE(*a.person_author_id, head_author_id(person.public_keys(), vid(2)));

  auto mine = device(3);
  // The list passed in already names this device with the same id and the same keys, so adding the
  // held key must not produce a second entry.
  a = with_device_key(std::move(a), mine.copy(), {signer_of(mine)});
  EXPECT_EQ(a.verify.device_signers.size(), 1u);  // already there
  DeviceSigner other_keys = signer_of(mine);
  // Only the Ed25519 key changes, from bytes of 3 to bytes of 9. Matching on the id alone would
  // take this entry for the held key and leave out the key this device really signs with.
  other_keys.ed25519_public_key.fill(9);
  a = with_device_key(std::move(a), mine.copy(), {other_keys});
  EXPECT_EQ(a.verify.device_signers.size(), 2u);  // same id, other keys: both kept
  // An empty list still ends up with device 4 in it, because the held key is added to whatever
  // list is given. That lets a device verify the heads it signed itself.
  a = with_device_key(std::move(a), device(4), {});
  EXPECT_EQ(a.device_signing_key->device_id, device(4).device_id);
  EXPECT_TRUE(signers_contain(a.verify.device_signers, device(4).device_id, device(4).key.ed25519_public_key,
                              device(4).key.ml_dsa_verifying_key));
  EXPECT_FALSE(signers_contain({}, device(4).device_id, device(4).key.ed25519_public_key,
                               device(4).key.ml_dsa_verifying_key));
  // Unlike with_device_key, this sets the list exactly as given and adds no key of its own, so an
  // empty list leaves no device signer at all.
  a = with_device_signers(std::move(a), {});
  EXPECT_TRUE(a.verify.device_signers.empty());
}

// Both keys are hex text in the entry. 64 digits give the 32 bytes of an Ed25519 key and 3904
// digits give the 1952 bytes of an ML-DSA-65 verifying key. One key without the other yields
// nothing, so a half-filled row never becomes a signer.
TEST(HeadAuthoritySigners, EntrySignerKeyNeedsBothDecodableKeys) {
  DeviceBindingEntry e;
  EXPECT_FALSE(device_entry_signer_key(e));
  e.device_ed_pk = std::string(64, 'a');
  EXPECT_FALSE(device_entry_signer_key(e));
  e.device_mldsa_vk = std::string(3904, 'b');
  auto k = device_entry_signer_key(e);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->ed25519_public_key[0], 0xaa);
  // 3902 digits are still valid hex, but they decode to 1951 bytes, one short. It is the length
  // that refuses the key here, not the digits.
  e.device_mldsa_vk = std::string(3902, 'b');
  EXPECT_FALSE(device_entry_signer_key(e));
}

// With a first argument of false the answer is Author, whether the context is null or may not
// author. With true, a null context is refused outright, while a context that cannot author still
// allows reading.
TEST(HeadAuthorityVerdict, DecisionTable) {
  auto person = binding_test::person(2);
  auto keys = person.public_keys();
  EXPECT_EQ(decide_head_authority(false, nullptr), (AuthorityDecision{V::Author, C::None}));
  EXPECT_EQ(decide_head_authority(true, nullptr), (AuthorityDecision{V::Refuse, C::NoHeadContext}));

  // The person-only form never authors, even with the person key held.
  auto pull_only = pull_only_head_context(person.copy(), vid(1), keys, true);
  EXPECT_FALSE(pull_only.authority.may_author);
  EXPECT_EQ(decide_head_authority(true, &pull_only), (AuthorityDecision{V::ReadOnly, C::NoHeadContext}));
  EXPECT_EQ(decide_head_authority(false, &pull_only), (AuthorityDecision{V::Author, C::None}));

  SignedHeadContext roster;
  roster.authority = head_authority(std::nullopt, vid(1), {keys});
  // The cause travels through unchanged: no person key is held, so the decision is read-only and
  // repeats the cause stored with the unresolved device.
  roster.device_resolution = DeviceUnresolved{{}, C::RowUnverified};
  EXPECT_EQ(decide_head_authority(true, &roster), (AuthorityDecision{V::ReadOnly, C::RowUnverified}));
  // Unlocking the identity turns it into author.
  roster.authority = head_authority(person.copy(), vid(1), {keys});
  EXPECT_EQ(decide_head_authority(true, &roster), (AuthorityDecision{V::Author, C::None}));
  // ... unless the roster does not name the person (its invite not yet seen).
  roster.authority = head_authority(person.copy(), vid(1), {binding_test::person(3).public_keys()});
  // Person 2 is held but the roster lists only person 3, so the held key does not count and the
  // device's own cause shows again.
  EXPECT_EQ(decide_head_authority(true, &roster), (AuthorityDecision{V::ReadOnly, C::RowUnverified}));

  SignedHeadContext resolved;
  // No person key is held here. The resolved device key is enough to author by itself.
  resolved.authority = with_device_key(head_authority(std::nullopt, vid(1), {keys}), device(5), {});
  resolved.device_resolution = DeviceResolved{device(5).device_id};
  EXPECT_EQ(decide_head_authority(true, &resolved), (AuthorityDecision{V::Author, C::None}));
  // Clearing may_author overrides a usable device key. The cause then depends on the session:
  // without one it is NoPersonSession, and with one, where unlocking has nothing left to offer, it
  // is NoHeadContext.
  resolved.authority.may_author = false;
  EXPECT_EQ(decide_head_authority(true, &resolved), (AuthorityDecision{V::ReadOnly, C::NoPersonSession}));
  resolved.person_session_present = true;
  EXPECT_EQ(decide_head_authority(true, &resolved), (AuthorityDecision{V::ReadOnly, C::NoHeadContext}));
}

// Two decisions are logged and one warning comes out, since an Author decision gives none. The
// second argument is reported as person_identity_held, while the unlock hint follows from the
// cause.
TEST(HeadAuthorityVerdict, ReadOnlyAndRefuseWarn) {
  LogCapture logs;
  log_head_authority_decision({V::ReadOnly, C::KeyMissingWhileBound}, false);
  log_head_authority_decision({V::Author, C::None}, true);
  auto warns = logs.with_event("b2b_head_authority_missing");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("cause"), "key_missing_while_bound");
  EXPECT_EQ(warns[0].field("identity_unlock_would_fix"), "true");
  EXPECT_EQ(warns[0].field("person_identity_held"), "false");
}

TEST(HeadAuthorityDeviceKey, NoProviderIsAbsentAndLoggedOnChange) {
  // The provider is registered for the whole process, so one left by another test would answer in
  // place of the missing one.
  device_binding::reset_device_key_provider_for_testing();
  LogCapture logs;
  EXPECT_EQ(device_key_status("test_site_absent").kind, device_binding::DeviceKeyAtRest::Kind::Absent);
  EXPECT_EQ(device_key_status("test_site_absent").kind, device_binding::DeviceKeyAtRest::Kind::Absent);
  // Two reads at one site give one line, because only the change to absent is reported. A key that
  // is absent goes under this event and not under device_key_unreadable.
  EXPECT_EQ(logs.with_event("device_key_not_readable").size(), 1u);
  EXPECT_TRUE(logs.with_event("device_key_unreadable").empty());
  // The read of every cycle leaves no line of its own.
  EXPECT_TRUE(logs.with_event("device_key_at_rest").empty());
}

// A device key store the test switches between holding a key and failing
// every read.
class SwitchedProvider final : public device_binding::DeviceKeyProvider {
 public:
  // The provider is handed over to the registry, so the test keeps a second owner of the flag and
  // can make reads fail after registration.
  explicit SwitchedProvider(std::shared_ptr<bool> failing) : failing_(std::move(failing)) {}
  // The flag is checked before the key, so a failing store reports Backend even while it holds
  // one. An empty store is a success without a value. The caller gets its own copy and the stored
  // key stays in place.
  Result<std::optional<device_binding::DeviceSigningKey>, device_binding::DeviceKeyError> read() override {
    if (*failing_) return std::unexpected(device_binding::DeviceKeyError::Backend);
    if (!key_) return std::optional<device_binding::DeviceSigningKey>();
    return std::optional(key_->copy());
  }
  // Storing ignores the failing flag: the switch affects reads only.
  Result<void, device_binding::DeviceKeyError> store(const device_binding::DeviceSigningKey& key) override {
    key_ = key.copy();
    return {};
  }
  // Empties the slot and tells whether it held a key, so a second wipe returns false.
  bool wipe() override { return std::exchange(key_, std::nullopt).has_value(); }

 private:
  std::shared_ptr<bool> failing_;
  std::optional<device_binding::DeviceSigningKey> key_;
};

// The roster's signing key: the cached one first, so a store that cannot
// be read keeps a claimed key signing; else the store's; else none.
TEST(HeadAuthorityDeviceKey, TheRosterSigningKeyIsTheCachedOneFirst) {
  device_binding::reset_device_key_provider_for_testing();
  // With no provider and no cached key the answer is empty, not an error.
  EXPECT_FALSE(device_signing_key("test_site_roster"));
  auto failing = std::make_shared<bool>(false);
  device_binding::register_device_key_provider(std::make_unique<SwitchedProvider>(failing));
  auto made = device_binding::get_or_create_device_key();
  ASSERT_TRUE(made);
  auto stored = device_signing_key("test_site_roster");
  ASSERT_TRUE(stored);
  // The same public key as the one just made shows that asking for the signing key reads the
  // existing key and does not generate another.
  EXPECT_EQ(hex_lower(stored->ed25519_public_key), hex_lower(made->ed25519_public_key));

  // The claim must come while the store can still be read, because it is what leaves a key in the
  // cache for the next step.
  ASSERT_EQ(device_binding::claim_device_key().kind, device_binding::DeviceKeyClaim::Kind::Claimed);
  *failing = true;
  // Every read of the store now fails with Backend, so a key returned here can only be the cached
  // one.
  auto cached = device_signing_key("test_site_roster");
  ASSERT_TRUE(cached);
  EXPECT_EQ(hex_lower(cached->ed25519_public_key), hex_lower(made->ed25519_public_key));
  // Matching public keys alone would not show that the cached copy can sign, so the secret seed is
  // compared too.
  EXPECT_EQ(hex_lower(cached->ml_dsa_seed.view()), hex_lower(made->ml_dsa_seed.view()));

  // The store still holds the key but cannot be read, and the cached copy is now gone. With both
  // sources out, the result is empty.
  device_binding::forget_cached_device_key();
  EXPECT_FALSE(device_signing_key("test_site_roster"));
  // The registration outlives this test, and without the reset later tests would meet a store
  // whose reads all fail.
  device_binding::reset_device_key_provider_for_testing();
}

// Whose key checks a vault's heads: the held identity or the state file's
// codes, by tier.
TEST(HeadAuthorityResolve, PersonKeyByTierIdentityAndCodes) {
  // The code carries the keys of person(seed), so the keys that come back tell which source was
  // chosen.
  auto code_of = [](uint8_t seed) {
    PersonId id{};
    id.fill(seed);
    return format_person_code(id, binding_test::person(seed).public_keys());
  };
  struct Case {
    const char* name;
    bool group;
    std::optional<uint8_t> held;
    std::optional<std::string> own, owner;
    std::optional<uint8_t> key;  // whose keys come back; none: no key
  };
  // The numbers mark the source: 1 is the held identity, 2 the own code, 3 the owner's code. In
  // the last row identity 1 is held and still no key comes back, because a pinned code that does
  // not parse ends the search and does not fall back to the held identity.
  const Case cases[] = {
      {"group, held", true, 1, code_of(2), code_of(3), 1},
      {"group, locked, own code", true, std::nullopt, code_of(2), code_of(3), 2},
      {"group, locked, no own code", true, std::nullopt, std::nullopt, code_of(3), std::nullopt},
      {"group, locked, empty own code", true, std::nullopt, "", code_of(3), std::nullopt},
      {"group, locked, own code that does not parse", true, std::nullopt, "zuvo-person:nope", code_of(3),
       std::nullopt},
      {"owner-held, pinned owner code", false, 1, code_of(2), code_of(3), 3},
      {"owner-held, locked, pinned owner code", false, std::nullopt, code_of(2), code_of(3), 3},
      {"owner-held, no pinned code, held", false, 1, code_of(2), std::nullopt, 1},
      {"owner-held, no pinned code, locked", false, std::nullopt, code_of(2), std::nullopt, std::nullopt},
      {"owner-held, pinned code that does not parse", false, 1, std::nullopt, "zuvo-person:nope", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncState state;
    state.own_identity_code = c.own;
    state.owner_identity_code = c.owner;
    std::optional<PersonKeypair> held;
    if (c.held) held = binding_test::person(*c.held);
    auto key = head_person_key(state, held, c.group);
    ASSERT_EQ(key.has_value(), c.key.has_value());
    if (key) {
      EXPECT_EQ(*key, binding_test::person(*c.key).public_keys());
    }
  }
}

TEST(HeadAuthorityResolve, BindingRowsAndPersonOnlyContext) {
  VaultFixture vault(true);
  auto signer = binding_test::person(1);
  // Person 1 signs a binding row for device 4, and the map this returns is the input for the
  // signer checks below.
  auto updated = run(device_binding::update_device_bindings(vault.io, vault.root, vault.context(), signer,
                                                            binding_test::device_id_of(4),
                                                            binding_test::device_keys_of(4), false));
  ASSERT_TRUE(updated);
  auto signers = collect_binding_signers(updated->map, {signer.public_keys()});
  ASSERT_EQ(signers.size(), 1u);
  EXPECT_EQ(signers[0].device_id, binding_test::device_id_of(4));
  EXPECT_EQ(signers[0].ed25519_public_key, binding_test::device_keys_of(4).ed25519_public_key);
  // A row counts only if its signer is among the persons given. The same map yields nothing for
  // person 2, who did not sign it.
  EXPECT_TRUE(collect_binding_signers(updated->map, {binding_test::person(2).public_keys()}).empty());

  KeyTier tier{KeyTier::Kind::Group, vault.group_key.copy()};
  EXPECT_FALSE(run(resolve_head_authority(vault.paths, vault.io, vault.root, vault.state, tier)));  // no person key
  vault.hold_person(1);
  auto ctx = run(resolve_head_authority(vault.paths, vault.io, vault.root, vault.state, tier));
  ASSERT_TRUE(ctx);
  // The binding row exists, but this resolution gives the person-only form without the roster
  // path. That is why the decision below is read-only although person 1 is held.
  EXPECT_FALSE(ctx->roster_path);
  EXPECT_TRUE(ctx->person_session_present);
  ASSERT_EQ(ctx->authority.verify.person_signers.size(), 1u);
  EXPECT_EQ(ctx->authority.verify.person_signers[0], signer.public_keys());
  EXPECT_EQ(ctx->authority.verify.vault_id, vault.meta_id.bytes);
  EXPECT_EQ(decide_head_authority(true, &*ctx), (AuthorityDecision{V::ReadOnly, C::NoHeadContext}));

  // An undecodable state file gives no context.
  binding_test::write_file(vault.root / "sync-state.json", "{\"cursor\":null}");
  // The identity is still held and the same call gave a context before, so only the changed state
  // file can account for the empty result.
  EXPECT_FALSE(run(resolve_head_authority(vault.paths, vault.io, vault.root, vault.state, tier)));
}

}  // namespace
}  // namespace zuvo::sync
