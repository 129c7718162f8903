// Head authority: verdicts, the status table, signer sets and resolution.
#include "core/plugins/sync/planes/head_authority.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/plugins/device_binding/device_id.h"
#include "core/plugins/device_binding/store.h"
#include "core/plugins/sync/planes/roster_trust.h"
#include "core/plugins/sync/state/cycle_utils.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/session/state.h"
#include "protocol/group_package.h"
#include "protocol/hex.h"
#include "protocol/person_key.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {
namespace {

// Works out who may sign a vault's heads in a cycle and whether this device can sign them itself.
// resolve_head_authority gathers the vault's meta, state file, roster, device key and binding rows
// into one SignedHeadContext; decide_head_authority turns that context into a verdict and a cause,
// and log_head_authority_decision reports them. Once the vault's person key is known, failures no
// longer end in an empty result but in a weaker context that can still check heads. The state
// shared between calls is a process-wide table of last seen statuses, guarded by its own mutex.
// Signing keys are moved or explicitly copied into the context, so several steps below depend on
// reading a value before it is moved.
constexpr std::string_view kCycleTarget = "zuvo_core::plugins::sync::cycle";
constexpr std::string_view kAuthorityTarget = "zuvo_core::plugins::sync::authority";

// What one AuthorityCause means outside the code: its log name, whether unlocking the identity
// could clear it, and the reason given for a pull-only cycle.
struct CauseRow {
  std::string_view name;
  bool unlock_fixes;
  std::string_view reason;
};
// Indexed directly by the numeric value of AuthorityCause with no range check, so the rows must
// stay in enum order. For example KeyMissingWhileBound is 8 and reads the ninth row,
// "device_key_missing". A cause added to the enum needs its row at the same position, or the
// lookups return another cause's text or read past the end.
constexpr CauseRow kCauses[] = {
    {"no_head_context", false, "uploads_blocked"},      {"no_person_session", true, "identity_locked"},
    {"no_device_id", false, "uploads_blocked"},         {"no_key_at_rest", true, "identity_locked"},
    {"key_unreadable", false, "uploads_blocked"},       {"no_binding_row", true, "identity_locked"},
    {"row_names_different_key", true, "identity_locked"}, {"row_unverified", true, "identity_locked"},
    {"key_missing_while_bound", true, "device_key_missing"}, {"none", false, ""},
};

// Last value seen for each status key. Lookup is linear, which suits the few fixed keys used here:
// the verdict key and the site names. Entries are not removed, so the table grows with the number
// of distinct keys, not with the number of cycles.
struct StatusTable {
  std::mutex mu;
  std::vector<std::pair<std::string, uint64_t>> entries;
};
StatusTable& status_table() {
  // Allocated once and not destroyed, so a call made while the process is shutting down still
  // finds a live mutex and table.
  static auto* t = new StatusTable();
  return *t;
}

// Gives an id exactly when there is a key, which is what keeps person_author_id and
// person_signing_key present together. Callers must run it before they move the key into the
// authority.
std::optional<HeadSignerId> own_author_id(const std::optional<PersonKeypair>& key,
                                          std::span<const uint8_t, 16> vault_id) {
  if (!key) return std::nullopt;
  PersonPublicKeys own = key->public_keys();  // wiped when dropped
  return head_author_id(own, vault_id);
}

// Compares the held person's full public keys with the trusted person signers. It dereferences
// person_signing_key unchecked, so the caller must first know that the key is present.
bool person_is_trusted(const SigningHeadAuthority& a) {
  PersonPublicKeys own = a.person_signing_key->public_keys();  // wiped when dropped
  return std::find(a.verify.person_signers.begin(), a.verify.person_signers.end(), own) !=
         a.verify.person_signers.end();
}

std::array<uint8_t, 16> to_id(std::span<const uint8_t, 16> v) {
  std::array<uint8_t, 16> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

}  // namespace

std::string_view authority_verdict_name(AuthorityVerdict v) {
  switch (v) {
    case AuthorityVerdict::Author:
      return "author";
    case AuthorityVerdict::ReadOnly:
      return "read_only";
    case AuthorityVerdict::Refuse:
      return "refuse";
  }
  // Reached only for a value outside the enum; it gets the most restrictive name.
  return "refuse";
}

std::string_view authority_cause_name(AuthorityCause c) { return kCauses[static_cast<size_t>(c)].name; }
bool identity_unlock_would_fix(AuthorityCause c) { return kCauses[static_cast<size_t>(c)].unlock_fixes; }
std::string_view pull_only_reason(AuthorityCause c) { return kCauses[static_cast<size_t>(c)].reason; }

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  // Taken as unsigned char so that a byte of 0x80 or above changes only the low eight bits of the
  // hash; a sign-extended char would flip the upper bits too and give another result. The
  // multiplication wraps modulo 2^64, as the algorithm needs.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Compares and stores under one lock, so of two threads that report the same new value only one
// gets true. A value that comes back counts as a change again: for one key, reporting A, A, B, A
// answers true, false, true, true.
bool status_changed(std::string_view key, uint64_t value) {
  auto& t = status_table();
  std::lock_guard l(t.mu);
  for (auto& [k, v] : t.entries) {
    if (k != key) continue;
    if (v == value) return false;
    v = value;
    return true;
  }
  t.entries.emplace_back(std::string(key), value);
  return true;
}

uint64_t authority_verdict_fingerprint(AuthorityVerdict v, AuthorityCause c) {
  std::string text(authority_verdict_name(v));
  // The separator keeps the two names apart in the hash: without it, "ab" with "c" and "a" with
  // "bc" would give the same fingerprint.
  text.push_back('\x1F');
  text += authority_cause_name(c);
  return fnv1a64(text);
}

void log_authority_verdict_change(AuthorityVerdict v, AuthorityCause c) {
  // The new fingerprint is already stored when this answers true, so the next cycle with the same
  // verdict and cause stays silent. A change of cause alone, with the verdict still read_only, is
  // logged too.
  if (!status_changed(kAuthorityVerdictStatusKey, authority_verdict_fingerprint(v, c))) return;
  log_event(LogLevel::Info, kCycleTarget,
            {{"message", "the head-authority verdict for this cycle changed"},
             {"stage", "sync_cycle"},
             {"event", "head_authority_verdict"},
             {"verdict", authority_verdict_name(v)},
             {"cause", authority_cause_name(c)}});
}

// The verify-only form. `own` is the person whose heads are accepted and need not be the holder of
// `signing_key`. The key is carried along, but may_author stays false, so decide_head_authority
// does not answer Author for it.
SigningHeadAuthority person_head_authority(std::optional<PersonKeypair> signing_key,
                                           std::span<const uint8_t, 16> vault_id, const PersonPublicKeys& own) {
  SigningHeadAuthority a;
  // Must come before the key is moved out below, since the id is derived from it.
  a.person_author_id = own_author_id(signing_key, vault_id);
  a.verify.person_signers.push_back(own);
  a.verify.vault_id = to_id(vault_id);
  a.person_signing_key = std::move(signing_key);
  a.may_author = false;
  return a;
}

SignedHeadContext pull_only_head_context(std::optional<PersonKeypair> signing_key,
                                         std::span<const uint8_t, 16> vault_id, const PersonPublicKeys& own,
                                         bool person_session_present) {
  SignedHeadContext c;
  c.authority = person_head_authority(std::move(signing_key), vault_id, own);
  // With an unresolved device and may_author false, the verdict for this context is ReadOnly with
  // NoHeadContext, whose pull-only reason is "uploads_blocked". The person session flag does not
  // alter that cause.
  c.device_resolution = DeviceUnresolved{{}, AuthorityCause::NoHeadContext};
  c.person_session_present = person_session_present;
  c.roster_path = false;
  return c;
}

// The roster form: may_author is true even without a key. That only allows authoring;
// decide_head_authority still asks for a device key, or for a person key found among
// `person_signers`.
SigningHeadAuthority head_authority(std::optional<PersonKeypair> signing_key, std::span<const uint8_t, 16> vault_id,
                                    std::vector<PersonPublicKeys> person_signers) {
  SigningHeadAuthority a;
  a.person_author_id = own_author_id(signing_key, vault_id);
  a.verify.person_signers = std::move(person_signers);
  a.verify.vault_id = to_id(vault_id);
  a.person_signing_key = std::move(signing_key);
  a.may_author = true;
  return a;
}

SigningHeadAuthority with_device_signers(SigningHeadAuthority record, std::vector<DeviceSigner> signers) {
  record.verify.device_signers = std::move(signers);
  return record;
}

// Adds this device's key for signing and makes sure the verifying half accepts it as well, so that
// heads this device signs also verify under the same record. A signer already listed is not added
// twice.
SigningHeadAuthority with_device_key(SigningHeadAuthority record, DeviceSigningContext own,
                                     std::vector<DeviceSigner> signers) {
  // Built from `own` before `own` is moved into the record.
  DeviceSigner mine;
  mine.ed25519_public_key = own.key.ed25519_public_key;
  std::copy(own.key.ml_dsa_verifying_key.begin(), own.key.ml_dsa_verifying_key.end(),
            mine.mldsa65_verifying_key.begin());
  mine.device_id = own.device_id;
  if (!signers_contain(signers, mine.device_id, mine.ed25519_public_key, mine.mldsa65_verifying_key))
    signers.push_back(mine);
  record.device_signing_key.reset();  // the old seeds wipe themselves
  record.device_signing_key = std::move(own);
  record.verify.device_signers = std::move(signers);
  return record;
}

// One entry has to match in the id and both keys. The same device id with another key, or the two
// keys spread over two entries, does not count.
bool signers_contain(std::span<const DeviceSigner> signers, std::span<const uint8_t, 16> device_id,
                     std::span<const uint8_t, 32> ed, std::span<const uint8_t, kMlDsaPublicKeySize> mldsa) {
  for (const auto& s : signers) {
    if (!std::equal(s.device_id.begin(), s.device_id.end(), device_id.begin())) continue;
    if (!std::equal(s.ed25519_public_key.begin(), s.ed25519_public_key.end(), ed.begin())) continue;
    if (std::equal(s.mldsa65_verifying_key.begin(), s.mldsa65_verifying_key.end(), mldsa.begin())) return true;
  }
  return false;
}

std::optional<DeviceEntryKey> device_entry_signer_key(const DeviceBindingEntry& entry) {
  if (!entry.device_ed_pk || !entry.device_mldsa_vk) return std::nullopt;
  auto keys = parse_signing_keys_hex(*entry.device_ed_pk, *entry.device_mldsa_vk);
  // The decoded ML-DSA key has a run-time length and is copied into a fixed array below, so a
  // longer key would write past its end and a shorter one would leave zero bytes in it.
  if (!keys || keys->ml_dsa.size() != kMlDsaPublicKeySize) return std::nullopt;
  DeviceEntryKey out;
  out.ed25519_public_key = keys->ed25519;
  std::copy(keys->ml_dsa.begin(), keys->ml_dsa.end(), out.mldsa65_verifying_key.begin());
  return out;
}

// Works from the accepted rows of the verification, not from `rows` itself. A row that is a
// tombstone, has a malformed id or lacks usable keys is skipped without failing the rest, so the
// result may be empty.
std::vector<DeviceSigner> collect_binding_signers(const DeviceBindingMap& rows,
                                                  const std::vector<PersonPublicKeys>& persons) {
  auto verified = device_binding::verify_device_bindings(rows, persons, std::nullopt);
  std::vector<DeviceSigner> out;
  for (const auto& [id_text, row] : verified.accepted) {  // ascending text order
    if (row.tombstone) continue;
    // A 16-byte device id is 32 hex digits; a 31-digit id, for instance, is passed over here.
    if (id_text.size() != 32 || !is_hex(id_text)) continue;
    auto id = decode_hex_16(id_text);
    if (!id) continue;
    auto key = device_entry_signer_key(row);
    if (!key) continue;
    DeviceSigner s;
    s.ed25519_public_key = key->ed25519_public_key;
    s.mldsa65_verifying_key = key->mldsa65_verifying_key;
    s.device_id = *id;
    out.push_back(s);
  }
  return out;
}

// The status is kept under `site`, so two places that read the same key each have their own
// history of changes.
device_binding::DeviceKeyAtRest device_key_status(std::string_view site) {
  // Read every cycle: only a change of status is logged.
  device_binding::DeviceKeyAtRest status = device_binding::device_key_from_store(site);
  std::string name(device_binding::device_key_at_rest_name(status.kind));
  if (status_changed(site, fnv1a64(name + '\x1F')))
    log_event(LogLevel::Warn, kAuthorityTarget,
              {{"message", "the device key could not be read for the authority decision"},
               {"stage", "sync_authority"},
               {"event", "device_key_not_readable"},
               {"site", site},
               {"result", name}});
  return status;
}

std::optional<device_binding::DeviceSigningKey> device_signing_key(std::string_view site) {
  // A cache hit returns before the store is read, so it neither updates nor logs the status for
  // this site.
  if (auto cached = device_binding::cached_device_key()) return cached;
  device_binding::DeviceKeyAtRest stored = device_key_status(site);
  if (stored.kind != device_binding::DeviceKeyAtRest::Kind::Present) return std::nullopt;
  return std::move(stored.key);
}

AuthorityDecision decide_head_authority(bool signed_heads, const SignedHeadContext* context) {
  // Without signed heads there is nothing to sign, so the context is not looked at and may be
  // null.
  if (!signed_heads) return {AuthorityVerdict::Author, AuthorityCause::None};
  if (!context) return {AuthorityVerdict::Refuse, AuthorityCause::NoHeadContext};
  const auto& a = context->authority;
  // A person the trusted keys do not name (a member whose copy of the roster
  // predates its invite) would sign heads that nobody holding that roster,
  // itself included, accepts: it waits, pulling, for the roster that names it.
  bool person_key = a.person_signing_key && a.person_author_id && person_is_trusted(a);
  if (a.may_author && (a.device_signing_key || person_key)) return {AuthorityVerdict::Author, AuthorityCause::None};
  // Reports why the device key could not be used. Example: a roster context whose person is not in
  // the roster and whose device has no stored key or binding row gives ReadOnly with NoKeyAtRest,
  // and so the reason "identity_locked".
  if (const auto* u = std::get_if<DeviceUnresolved>(&context->device_resolution))
    return {AuthorityVerdict::ReadOnly, u->cause};
  return {AuthorityVerdict::ReadOnly,
          context->person_session_present ? AuthorityCause::NoHeadContext : AuthorityCause::NoPersonSession};
}

void log_head_authority_decision(const AuthorityDecision& d, bool person_identity_held) {
  // Runs for Author too, so that the return from read-only to author is recorded. The warning
  // below is not tied to a change and is written on each call with another verdict.
  log_authority_verdict_change(d.verdict, d.cause);
  if (d.verdict == AuthorityVerdict::Author) return;
  std::string_view message =
      d.verdict == AuthorityVerdict::ReadOnly
          ? "this device cannot sign the vault head; running a pull-only cycle to fetch the state that would let it"
          : "this device has no head context at all; refusing to run the cycle";
  log_event(LogLevel::Warn, kCycleTarget,
            {{"message", message},
             {"stage", "sync_cycle"},
             {"event", "b2b_head_authority_missing"},
             {"cause", authority_cause_name(d.cause)},
             {"person_identity_held", person_identity_held ? "true" : "false"},
             {"identity_unlock_would_fix", identity_unlock_would_fix(d.cause) ? "true" : "false"}});
}

// A roster that verifies may still list members that are not live; their keys are left out here
// and so do not become trusted person signers.
std::vector<PersonPublicKeys> collect_roster_member_keys(const std::vector<GroupRosterMember>& members) {
  std::vector<PersonPublicKeys> out;
  for (const auto& m : members) {
    if (m.state != RosterMemberState::Live) continue;
    auto keys = parse_person_public_keys(m.member_kem_ek_hex, m.member_ed_pk_hex, m.member_mldsa_vk_hex);
    if (keys) out.push_back(std::move(*keys));
  }
  return out;
}

// Opens the sealed roster with the group key, collects the keys that may speak for the owner, then
// checks the roster's signature against them. `meta`, `owner`, `state` and `served` are held by
// reference or pointer across a suspension, so the caller must keep them alive until the coroutine
// ends.
asio::awaitable<std::optional<VerifiedRoster>> read_verified_roster(VaultIo& io, Path root, const VaultMetaExt& meta,
                                                                    const Key32& group_key,
                                                                    const PersonPublicKeys& owner,
                                                                    const SyncState& state,
                                                                    const DeviceBindingMap* served) {
  std::span<const uint8_t, 16> vault_id(meta.base.vault_id.bytes);
  auto record = open_group_roster(group_key.span(), vault_id, meta.group_key_epoch, meta.roster_extension);
  if (!record) co_return std::nullopt;
  std::optional<zuvo::OwnerDeviceAttestation> pinned;
  if (state.owner_device)
    if (auto read = read_optional_owner_attestation(state.owner_device->json)) pinned = std::move(*read);
  DeviceBindingContext context = device_binding_context(group_key.span(), meta.base.vault_id, meta.group_key_epoch);
  RosterOwnerTrust trust;
  trust.owner = owner;
  std::optional<BindingStoreRef> store(std::in_place, io, root, context);  // named: no temporary across co_await
  trust.device_keys = co_await load_roster_trust(owner, pinned, std::move(store), served);
  auto payload = verify_group_roster(trust, *record, vault_id);
  // The epoch inside the verified payload must equal the one in the vault meta, so a correctly
  // signed roster from another key epoch is turned away.
  if (!payload || payload->group_key_epoch != meta.group_key_epoch) co_return std::nullopt;
  VerifiedRoster out;
  // Reads the members before the payload is moved on the next line.
  out.member_keys = collect_roster_member_keys(payload->members);
  out.payload = std::move(*payload);
  co_return out;
}

// Returns the first owner entry whose key texts parse; an owner entry that does not parse is
// passed over and the search continues.
std::optional<PersonPublicKeys> verified_roster_owner(const VerifiedRoster& roster) {
  for (const auto& m : roster.payload.members)
    if (m.role == GroupRosterRole::Owner)
      if (auto keys = parse_person_public_keys(m.member_kem_ek_hex, m.member_ed_pk_hex, m.member_mldsa_vk_hex))
        return std::move(*keys);
  return std::nullopt;
}

std::optional<PersonPublicKeys> roster_owner_keys(const SyncState& state, const PersonPublicKeys& own) {
  if (!state.owner_identity_code || state.owner_identity_code->empty()) return own;
  auto code = parse_person_code(*state.owner_identity_code);
  // A kept code that does not parse must not fall back to `own`: a member's vault would then check
  // the owner's roster against the member's keys. The caller answers none with a pull-only
  // context.
  if (!code) return std::nullopt;
  return std::move(code->keys);
}

// An empty code counts as absent in both tiers. Outside the group tier a pinned code wins over the
// held identity, and if it does not parse the result is none even though an identity is held.
std::optional<PersonPublicKeys> head_person_key(const SyncState& state, const std::optional<PersonKeypair>& held,
                                               bool group_tier) {
  auto parsed = [](const std::optional<std::string>& code) -> std::optional<PersonPublicKeys> {
    if (!code || code->empty()) return std::nullopt;
    auto parsed_code = parse_person_code(*code);
    if (!parsed_code) return std::nullopt;
    return std::move(parsed_code->keys);
  };
  if (group_tier) {
    if (held) return held->public_keys();
    return parsed(state.own_identity_code);
  }
  // The owner's own vault pins no owner code: the owner is the held person.
  const bool pinned = state.owner_identity_code && !state.owner_identity_code->empty();
  if (!pinned && held) return held->public_keys();
  return parsed(state.owner_identity_code);
}

// Has three kinds of result. None means that the meta, the state file or the person key could not
// be had; a pull-only context means there is no group tier or no verified roster; a roster context
// carries the device as either resolved or unresolved with a cause. Each check on the device
// assumes the ones before it passed, so their order decides which cause is reported.
asio::awaitable<std::optional<SignedHeadContext>> resolve_head_authority(const VaultPathProvider& paths, VaultIo& io,
                                                                         Path root, const VaultRuntimeState& state,
                                                                         const KeyTier& tier,
                                                                         const DeviceBindingMap* served) {
  // The identity is taken once, and the person key, the signing key and the session flag all come
  // from this one snapshot, so an unlock during a later suspension cannot mix two states in one
  // context.
  std::optional<PersonKeypair> held = state.person.snapshot();
  const bool identity_held = held.has_value();
  auto meta_bytes = co_await io.read(root / "vault.meta");
  if (!meta_bytes) co_return std::nullopt;
  auto meta = parse_vault_meta_ext(*meta_bytes);
  if (!meta) co_return std::nullopt;
  auto loaded = co_await load_sync_state(io, root);
  if (!loaded) co_return std::nullopt;
  auto person_key = head_person_key(*loaded, held, tier.kind == KeyTier::Kind::Group);
  if (!person_key) co_return std::nullopt;
  PersonPublicKeys person = std::move(*person_key);
  std::span<const uint8_t, 16> vault_id(meta->base.vault_id.bytes);
  if (tier.kind != KeyTier::Kind::Group)
    co_return pull_only_head_context(std::move(held), vault_id, person, identity_held);

  // The roster names who may sign: without a verified one, person-only.
  // A member's roster is the owner's, checked against the owner code kept
  // at installation, never against the member's own keys.
  auto owner = roster_owner_keys(*loaded, person);
  if (!owner) co_return pull_only_head_context(std::move(held), vault_id, person, identity_held);
  auto roster = co_await read_verified_roster(io, root, *meta, tier.key, *owner, *loaded, served);
  if (!roster) co_return pull_only_head_context(std::move(held), vault_id, person, identity_held);
  // Reads the store's status rather than the in-process cache, because the causes below need to
  // tell an unreadable key from an absent one.
  device_binding::DeviceKeyAtRest own_key = device_key_status(kSignedHeadContextSite);

  auto actor = co_await device_binding::device_actor_id(paths, io, root);
  DeviceBindingContext context = device_binding_context(tier.key.span(), meta->base.vault_id, meta->group_key_epoch);
  auto rows = co_await device_binding::load_device_bindings(io, root, context);

  SignedHeadContext out;
  out.authority = head_authority(std::move(held), vault_id, roster->member_keys);
  // Copied because the roster is moved into `out` below, while the binding rows are still to be
  // checked against these keys.
  const std::vector<PersonPublicKeys> member_keys = roster->member_keys;
  out.person_session_present = identity_held;
  out.roster_path = true;
  out.roster = std::move(*roster);
  // Ends the device part with a cause but keeps the verified signers, so heads from other devices
  // can still be checked. may_author stays true: if the held person is in the roster, the verdict
  // is still Author and this cause is not reported.
  auto unresolved = [&](std::vector<DeviceSigner> signers, AuthorityCause cause) {
    // Passes a copy of the signers; the original is moved into the resolution on the next line, so
    // the two lines cannot be swapped.
    out.authority = with_device_signers(std::move(out.authority), signers);
    out.device_resolution = DeviceUnresolved{std::move(signers), cause};
  };
  if (!rows) {
    log_event(LogLevel::Warn, kAuthorityTarget,
              {{"message", "device-binding store unreadable; no device signer is resolvable"},
               {"stage", "sync_authority"},
               {"event", "binding_store_unreadable"},
               {"error", device_binding::device_binding_error_name(rows.error().kind)}});
    unresolved({}, AuthorityCause::NoHeadContext);
    co_return out;
  }
  std::vector<DeviceSigner> signers = collect_binding_signers(*rows, member_keys);
  if (!actor) {
    unresolved(std::move(signers), AuthorityCause::NoDeviceId);
    co_return out;
  }
  // Looked up in the loaded rows, not in the verified signers, so that a missing row, a row with
  // another key and an unverified row can be told apart. It points into `rows`, which must stay
  // unchanged while it is used.
  const DeviceBindingEntry* row = nullptr;
  if (auto it = rows->find(hex_lower(ByteView(*actor))); it != rows->end()) row = &it->second;
  // Tested before the missing-key case: an unreadable store does not show that the key is gone,
  // and this cause is marked as one that an unlock does not fix.
  if (own_key.kind == device_binding::DeviceKeyAtRest::Kind::Unreadable) {
    unresolved(std::move(signers), AuthorityCause::KeyUnreadable);
    co_return out;
  }
  if (own_key.kind != device_binding::DeviceKeyAtRest::Kind::Present || !own_key.key) {
    // A live row with both key texts shows that this device was bound, so the missing key is
    // reported as "device_key_missing". With no row, a tombstone or an incomplete row, the cause
    // is NoKeyAtRest and the reason "identity_locked".
    const bool bound = row && !row->tombstone && row->device_ed_pk && row->device_mldsa_vk;
    unresolved(std::move(signers), bound ? AuthorityCause::KeyMissingWhileBound : AuthorityCause::NoKeyAtRest);
    co_return out;
  }
  // A tombstoned row counts as no row, even if its keys match the stored key.
  if (!row || row->tombstone) {
    unresolved(std::move(signers), AuthorityCause::NoBindingRow);
    co_return out;
  }
  const device_binding::DeviceSigningKey& key = *own_key.key;
  auto named = device_entry_signer_key(*row);
  // Both halves of the key must match. A row whose key texts are absent or do not decode ends here
  // too, as RowNamesDifferentKey.
  if (!named || named->ed25519_public_key != key.ed25519_public_key ||
      !std::equal(key.ml_dsa_verifying_key.begin(), key.ml_dsa_verifying_key.end(),
                  named->mldsa65_verifying_key.begin())) {
    unresolved(std::move(signers), AuthorityCause::RowNamesDifferentKey);
    co_return out;
  }
  // The row names the right key, but a loaded row is not yet a verified one. Only its presence
  // among the signers shows that it verified under a live member's key; otherwise this device
  // would sign with a key that the collected signers do not include.
  if (!signers_contain(signers, *actor, key.ed25519_public_key, key.ml_dsa_verifying_key)) {
    unresolved(std::move(signers), AuthorityCause::RowUnverified);
    co_return out;
  }
  // `key` refers into `own_key`, so the context gets its own copy of the key. The check above
  // found this device in `signers`, so with_device_key adds no second entry.
  out.authority = with_device_key(std::move(out.authority), DeviceSigningContext{key.copy(), *actor}, signers);
  // Set together with the device key while may_author is true, so decide_head_authority answers
  // Author for this context whether or not a person identity is held.
  out.device_resolution = DeviceResolved{*actor};
  co_return out;
}

}  // namespace zuvo::sync
