// The roster listing.
#include "core/plugins/sync/person/roster_listing.h"

#include <algorithm>

#include "core/log.h"
#include "core/plugins/device_binding/roster_names.h"
#include "core/plugins/member_names/store.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/plugins/sync/planes/head_authority.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/session/state.h"
#include "protocol/ascii.h"
#include "protocol/hex.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {
namespace {

using E = SyncCommandError;
using Json = nlohmann::ordered_json;
constexpr std::string_view kCommandsTarget = "zuvo_core::plugins::sync::commands";

// An absent value becomes an explicit null, so the key stays in the output and a reader can count
// on finding it.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string_view role_name(GroupRosterRole r) { return r == GroupRosterRole::Owner ? "owner" : "member"; }

std::string_view continuity_name(RosterContinuity c) {
  switch (c) {
    case RosterContinuity::Current: return "current";
    case RosterContinuity::Changed: return "changed";
    case RosterContinuity::OwnerConfirmed: return "owner-confirmed";
  }
  // Reached only by a value outside the three enumerators; the switch has no default case.
  return "current";
}

// The keys and the fingerprint come from the same keypair and are set together. The person id has
// a separate source, so it can be present without keys, and code that needs both has to test both.
struct LocalPerson {
  std::optional<PersonPublicKeys> keys;
  std::optional<std::string> fingerprint_hex, person_id_hex;
};

// The name a member shows and its state, from the proven names.
void name_of(RosterViewMember& row, const std::optional<std::string>& member_id, const device_binding::VerifiedMemberNames& names) {
  // Starts from "absent" and changes only on evidence, so the display name stays empty unless the
  // state is "verified".
  row.name_state = "absent";
  if (!member_id) return;
  // The lookup uses the lowercase id, so a roster that writes "AB12" finds the name stored under
  // "ab12".
  const std::string id = ascii_lower(*member_id);
  if (auto it = names.accepted.find(id); it != names.accepted.end()) {
    // An accepted tombstone means the member withdrew its name. It ends the search as "absent",
    // without looking at the rejected list.
    if (!it->second.tombstone) {
      row.display_name = it->second.name;
      row.name_state = "verified";
    }
    return;
  }
  // A rejected name is reported only through the state; its text is not passed on to the row.
  for (const auto& rejected : names.rejected)
    if (ascii_lower(rejected) == id) {
      row.name_state = "unverified";
      return;
    }
}

// Checks the group roster before listing from it: the metadata must parse, the group key must open
// the roster, and the roster must verify under the owner's public keys. Names are added last and
// can't make the listing fail. Each earlier failure ends the call without a partial view.
asio::awaitable<Result<RosterView, E>> group_path(VaultIo& io, const Path& root, ByteView bytes, RosterView view,
                                                  const std::optional<Key32>& owner_key,
                                                  const std::optional<Key32>& group_key, const LocalPerson& local) {
  auto meta = parse_vault_meta_ext(bytes);
  if (!meta) co_return std::unexpected(E::BadRequest);
  if (!group_key) co_return std::unexpected(E::NotOwner);
  // Only a test that this group key opens the roster, done before any state is loaded. The opened
  // content is not used; the rows come from the verified roster further down.
  if (!open_group_roster(group_key->span(), meta->base.vault_id.bytes, meta->group_key_epoch, meta->roster_extension))
    co_return std::unexpected(E::BadRequest);
  auto state = co_await load_sync_state(io, root);
  if (!state) co_return std::unexpected(E::Transport);
  std::optional<PersonPublicKeys> owner;
  // The presence of the owner key decides whose keys to verify against. An owner uses its own
  // keypair, or its stored identity code when no keypair is loaded. Anyone else uses the identity
  // code stored for the owner. In each case the keys come from this device and not from the
  // metadata being verified.
  if (owner_key) {
    if (local.keys) {
      owner = *local.keys;
    } else {
      if (!state->own_identity_code) co_return std::unexpected(E::NotOwner);
      auto code = parse_person_code(*state->own_identity_code);
      if (!code) co_return std::unexpected(E::BadRequest);
      owner = std::move(code->keys);
    }
  } else {
    if (!state->owner_identity_code) co_return std::unexpected(E::BadRequest);
    auto code = parse_person_code(*state->owner_identity_code);
    if (!code) co_return std::unexpected(E::BadRequest);
    owner = std::move(code->keys);
  }
  auto roster = co_await read_verified_roster(io, root, *meta, *group_key, *owner, *state);
  if (!roster) co_return std::unexpected(E::BadRequest);
  // Taken from the verified payload and not from the parsed metadata.
  view.group_key_epoch = roster->payload.group_key_epoch;

  MemberNameMap stored;
  MemberNamesContext context = member_names_context(group_key->span(), meta->base.vault_id, meta->group_key_epoch);
  // Names are an extra: if the store can't be read, the failure is logged, stored stays empty and
  // the members are still listed.
  if (auto names = co_await member_names::load_member_names(io, root, context)) {
    stored = std::move(*names);
  } else {
    log_event(LogLevel::Warn, kCommandsTarget,
              {{"message", "the member-names store could not be read; listing members without names"},
               {"stage", "roster"},
               {"event", "member_names_unreadable"},
               {"error", member_names::member_names_error_debug(names.error())}});
  }
  device_binding::RosterPersonKeys keys = device_binding::collect_roster_person_keys(roster->payload.members);
  // The local keypair replaces whatever the roster gave for this person's id. It also adds the
  // entry when the roster has none, so the user's own name can still be verified.
  if (local.keys && local.person_id_hex) keys.insert_or_assign(*local.person_id_hex, *local.keys);
  const device_binding::VerifiedMemberNames names = device_binding::verify_served_member_names(stored, keys, owner);

  for (const auto& m : roster->payload.members) {
    if (m.state != RosterMemberState::Live) continue;
    RosterViewMember row;
    row.fingerprint_hex = m.fingerprint_hex;
    row.is_self = local.fingerprint_hex && *local.fingerprint_hex == m.fingerprint_hex;
    std::optional<std::string> member_id = m.person_id_hex;
    // A roster row may lack a person id. Only the user's own row can be completed from local
    // knowledge; another member without an id stays "absent".
    if (!member_id && row.is_self) member_id = local.person_id_hex;
    name_of(row, member_id, names);
    // The version and the join time are not set on this path, so both keep their zero defaults in
    // the view.
    row.role = role_name(m.role);
    row.previous_fingerprint_hex = m.previous_fingerprint_hex;
    row.member_ed_pk_hex = m.member_ed_pk_hex;
    row.member_kem_ek_hex = m.member_kem_ek_hex;
    row.member_mldsa_vk_hex = m.member_mldsa_vk_hex;
    row.continuity = std::string(continuity_name(m.continuity));
    row.transition_hex = m.transition_hex;
    view.members.push_back(std::move(row));
  }
  // Only the owner role is compared, and the stable sort leaves everything else in roster order:
  // member A, owner B, member C becomes B, A, C.
  std::stable_sort(view.members.begin(), view.members.end(), [](const auto& a, const auto& b) {
    return a.role == "owner" && b.role != "owner";
  });
  co_return view;
}

Result<RosterView, E> membership_path(ByteView bytes, RosterView view, const std::optional<Key32>& owner_key,
                                      const LocalPerson& local) {
  // Tested before parsing, so a caller without the owner key gets NotOwner even when the metadata
  // is unreadable. The group path parses first and tests its key afterwards.
  if (!owner_key) return std::unexpected(E::NotOwner);
  auto meta = parse_vault_meta(bytes);
  if (!meta) return std::unexpected(E::BadRequest);
  view.authority = "owner";
  const auto* block = std::get_if<MembershipWithRoster>(&meta->membership);
  // Metadata with another form of membership has no roster to open, which is a success with an
  // empty member list.
  if (!block) return view;
  auto plain = open_membership_roster_blob(owner_key->span(), block->roster_ciphertext, block->roster_nonce,
                                           meta->vault_id.span());
  if (!plain) return std::unexpected(E::BadRequest);
  auto roster = parse_roster_extension(plain->view());
  if (!roster) return std::unexpected(E::BadRequest);
  for (const auto& [key, entry] : *roster) {
    // Deleted entries stay in the roster as markers and are left out of the view.
    if (entry.deleted) continue;
    RosterViewMember row;
    row.fingerprint_hex = entry.fingerprint_hex;
    row.is_self = local.fingerprint_hex && *local.fingerprint_hex == entry.fingerprint_hex;
    // This path looks up no names. It also leaves the continuity and the group key epoch unset,
    // and both appear as null in the JSON.
    row.name_state = "absent";
    row.role = role_name(entry.role);
    row.version = entry.version;
    row.previous_fingerprint_hex = entry.previous_fingerprint_hex;
    row.joined_at = entry.joined_at;
    row.member_ed_pk_hex = entry.member_ed_pk_hex;
    row.member_kem_ek_hex = entry.member_kem_ek_hex;
    row.member_mldsa_vk_hex = entry.member_mldsa_vk_hex;
    row.transition_hex = entry.transition_hex;
    view.members.push_back(std::move(row));
  }
  // Owners come first, then the fingerprint decides: member "0a", owner "ff", member "03" becomes
  // "ff", "03", "0a". The role test runs only when exactly one side is an owner, which keeps the
  // comparison a valid ordering.
  std::stable_sort(view.members.begin(), view.members.end(), [](const auto& a, const auto& b) {
    if ((a.role == "owner") != (b.role == "owner")) return a.role == "owner";
    return a.fingerprint_hex < b.fingerprint_hex;
  });
  return view;
}

}  // namespace

// ordered_json writes keys in the order they are first assigned, so moving an assignment here
// changes the serialized text.
Json roster_view_json(const RosterView& view) {
  Json members = Json::array();
  for (const auto& m : view.members) {
    Json row = Json::object();
    row["fingerprint_hex"] = m.fingerprint_hex;
    row["is_self"] = m.is_self;
    row["display_name"] = m.display_name;
    row["name_state"] = m.name_state;
    row["role"] = m.role;
    row["version"] = m.version;
    row["previous_fingerprint_hex"] = optional_text(m.previous_fingerprint_hex);
    row["joined_at"] = m.joined_at;
    row["member_ed_pk_hex"] = m.member_ed_pk_hex;
    row["member_kem_ek_hex"] = m.member_kem_ek_hex;
    row["member_mldsa_vk_hex"] = m.member_mldsa_vk_hex;
    row["continuity"] = optional_text(m.continuity);
    row["transition_hex"] = optional_text(m.transition_hex);
    members.push_back(std::move(row));
  }
  Json out = Json::object();
  out["members"] = std::move(members);
  out["authority"] = view.authority;
  out["group_key_epoch"] = view.group_key_epoch ? Json(*view.group_key_epoch) : Json(nullptr);
  return out;
}

// Collects what it needs from the runtime state before its first suspension, then reads the
// vault's metadata and lets its format choose the path. From there on it works with its own
// copies, so a vault switch during the reads doesn't change which vault is listed.
asio::awaitable<Result<RosterView, E>> list_roster(const VaultPathProvider& paths, VaultIo& io,
                                                   const VaultRuntimeState& state) {
  auto active = state.slots.active_vault();
  if (!active) co_return std::unexpected(E::NotEnrolled);
  const VaultId id = active->id;
  // The keys are copied so that the handle on the active vault can be released before the first
  // co_await instead of being held across the file reads.
  std::optional<Key32> owner_key, group_key;
  if (active->owner_key) owner_key = active->owner_key->copy();
  if (active->group_key) group_key = active->group_key->copy();
  active.reset();
  RosterView view;
  view.authority = owner_key ? "owner" : "member";

  LocalPerson local;
  if (auto keypair = state.person.snapshot()) {
    local.keys = keypair->public_keys();
    local.fingerprint_hex = hex_lower(keypair->fingerprint());
  }
  if (auto person = state.person.status()) local.person_id_hex = hex_lower(ByteView(*person));

  auto base = paths.base_dir();
  if (!base) co_return std::unexpected(E::Transport);
  const Path root = vault_root_in(*base, id);
  auto bytes = co_await io.read(root / "vault.meta");
  if (!bytes) co_return std::unexpected(E::Transport);
  // The group path is awaited and not detached: it takes references to the root, the bytes and the
  // keys in this frame, which stays alive until the path finishes.
  if (vault_meta_is_extended(*bytes))
    co_return co_await group_path(io, root, *bytes, std::move(view), owner_key, group_key, local);
  co_return membership_path(*bytes, std::move(view), owner_key, local);
}

}  // namespace zuvo::sync
