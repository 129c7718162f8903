// The identity resolver.
#include "core/plugins/sync/person/identity_resolver.h"

#include <algorithm>

#include "core/co_try.h"
#include "core/plugins/member_names/store.h"
#include "core/plugins/prefs/load.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/plugins/sync/planes/head_authority.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/session/state.h"
#include "protocol/hex.h"

namespace zuvo::sync {

std::string_view resolve_identity_error_name(ResolveIdentityError e) {
  switch (e) {
    case ResolveIdentityError::VaultNotUnlocked: return "VaultNotUnlocked";
    case ResolveIdentityError::InvalidActor: return "InvalidActor";
    case ResolveIdentityError::Prefs: return "Prefs";
  }
  return "Prefs";
}

nlohmann::ordered_json resolve_identity_error_json(ResolveIdentityError e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = std::string(resolve_identity_error_name(e));
  return j;
}

Result<std::optional<ActorId>, ResolveIdentityError> parse_actor_hex(std::string_view text) {
  if (text.empty()) return std::optional<ActorId>{};
  auto id = parse_hex_16(text);
  if (!id) return std::unexpected(ResolveIdentityError::InvalidActor);
  return std::optional<ActorId>(*id);
}

asio::awaitable<std::optional<device_binding::BindingTrust>> resolve_binding_trust(
    VaultIo& io, Path root, std::optional<PersonPublicKeys> held, const Key32& group_key, const VaultMetaExt& meta) {
  auto loaded = co_await load_sync_state(io, root);
  SyncState state = loaded ? std::move(*loaded) : SyncState{};
  std::optional<PersonPublicKeys> owner;
  if (state.owner_identity_code && !state.owner_identity_code->empty()) {
    if (auto code = parse_person_code(*state.owner_identity_code)) owner = std::move(code->keys);
  } else {
    owner = std::move(held);
  }
  if (!owner) co_return std::nullopt;
  auto roster = co_await read_verified_roster(io, root, meta, group_key, *owner, state);
  if (!roster) co_return std::nullopt;
  device_binding::BindingTrust trust;
  trust.roster = std::move(roster->payload);
  trust.owner = std::move(*owner);
  MemberNamesContext context = member_names_context(group_key.span(), meta.base.vault_id, meta.group_key_epoch);
  auto names = co_await member_names::load_member_names(io, root, context);
  if (names) trust.names = std::move(*names);
  co_return trust;
}

asio::awaitable<DeviceNamesMap> build_device_names_map(VaultIo& io, Path root, const VaultRuntimeState& state) {
  std::optional<Key32> group_key;
  if (auto av = state.slots.active_vault(); av && av->tier.kind == KeyTier::Kind::Group)
    group_key = av->tier.key.copy();
  if (!group_key) co_return DeviceNamesMap{};
  std::optional<PersonPublicKeys> held;
  if (auto keypair = state.person.snapshot()) held = keypair->public_keys();
  auto bytes = co_await io.read(root / "vault.meta");
  if (!bytes) co_return DeviceNamesMap{};
  auto meta = parse_vault_meta_ext(*bytes);
  if (!meta) co_return DeviceNamesMap{};
  DeviceBindingContext context = device_binding_context(group_key->span(), meta->base.vault_id, meta->group_key_epoch);
  auto rows = co_await device_binding::load_device_bindings(io, root, context);
  if (!rows || collect_binding_rows(*rows).empty()) co_return DeviceNamesMap{};
  auto trust = co_await resolve_binding_trust(io, root, std::move(held), *group_key, *meta);
  if (!trust) co_return DeviceNamesMap{};
  DeviceNamesMap out;
  for (auto& row : device_binding::build_device_bindings_list(*rows, *trust, std::nullopt).rows)
    if (row.member_name) out.insert_or_assign(row.device_id_hex, std::move(*row.member_name));
  co_return out;
}

ResolvedIdentity identity_for_actor(const std::optional<ActorId>& actor,
                                    const std::map<std::string, std::string>& device_names,
                                    const DeviceNamesMap& members) {
  return device_binding::resolve_device_identity(members, device_names, actor);
}

asio::awaitable<Result<nlohmann::ordered_json, ResolveIdentityError>> resolve_identity(const VaultPathProvider& paths,
                                                                                       VaultIo& io,
                                                                                       const VaultRuntimeState& state,
                                                                                       std::string actor_hex) {
  std::optional<Path> root;
  if (auto id = state.slots.active_id()) root = vault_root_for(paths, *id);
  else root = default_vault_root_for(paths);
  if (!root) co_return std::unexpected(ResolveIdentityError::VaultNotUnlocked);
  auto actor = CO_TRY(parse_actor_hex(actor_hex));
  auto prefs = co_await prefs::read_prefs(*root, state, io);
  if (!prefs) co_return std::unexpected(ResolveIdentityError::Prefs);
  DeviceNamesMap members = co_await build_device_names_map(io, *root, state);
  co_return device_binding::to_json(identity_for_actor(actor, prefs->device_names, members));
}

}  // namespace zuvo::sync
