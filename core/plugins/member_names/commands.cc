// The member-names commands.
#include "core/plugins/member_names/commands.h"

#include <limits>

#include "core/co_try.h"
#include "core/plugins/device_binding/list.h"
#include "core/plugins/prefs/folder_keys.h"
#include "core/session/state.h"
#include "protocol/canonical_json.h"
#include "protocol/hex.h"

namespace zuvo::member_names {
namespace {

using Kind = MemberNamesError::Kind;
using Json = nlohmann::ordered_json;

// Serves three commands over one signed name map per shared vault. Setting and withdrawing a name
// both run through write_mine, which loads the map, replaces the caller's row and writes the whole
// map back; listing takes the same load path without the lock. Each successful command ends in
// proven_live_rows, so callers get rows checked against the roster rather than the stored map.
// Failures travel as MemberNamesError through CO_TRY and turn into JSON in
// member_names_error_json.
MemberNamesError err(Kind k) { return MemberNamesError::of(k); }

// The active vault's root folder; with no active vault the default root,
// which the store context then refuses.
NamesResult<Path> resolve_member_names_root(const VaultPathProvider& paths, const VaultRuntimeState& state) {
  auto base = paths.base_dir();
  if (!base) return std::unexpected(err(Kind::SlotNotUnlocked));
  return vault_root_in(*base, state.slots.active_id());
}

struct Signer {
  PersonKeypair keypair;  // wiped when dropped
  PersonId16 person_id{};
};

// The id and the keypair come from two separate calls and both must be present, since the row is
// keyed by the one and signed with the other.
NamesResult<Signer> member_names_signer(const VaultRuntimeState& state) {
  auto id = state.person.status();
  if (!id) return std::unexpected(err(Kind::SlotNotUnlocked));
  auto keypair = state.person.snapshot();
  if (!keypair) return std::unexpected(err(Kind::SlotNotUnlocked));
  return Signer{std::move(*keypair), *id};
}

// The live rows of `map` that verify against the roster this device trusts
// (none when no roster verifies).
asio::awaitable<Json> proven_live_rows(MemberNamesCall call, Path root, const MemberNameMap& map) {
  // Without a group key the answer is an empty object, not an error, and so it is when vault.meta
  // cannot be read or parsed or the trust source fails. After write_mine, then, an empty answer
  // does not mean that nothing was stored.
  std::optional<Key32> group_key;
  if (auto av = call.state.slots.active_vault(); av && av->tier.kind == KeyTier::Kind::Group)
    group_key = av->tier.key.copy();
  if (!group_key) co_return member_names_json({});
  auto bytes = co_await call.io.read(root / "vault.meta");
  if (!bytes) co_return member_names_json({});
  auto meta = parse_vault_meta_ext(*bytes);
  if (!meta) co_return member_names_json({});
  std::optional<PersonPublicKeys> held;
  if (auto keypair = call.state.person.snapshot()) held = keypair->public_keys();
  auto trust = co_await call.trust_source(call.io, root, std::move(held), *group_key, *meta);
  if (!trust) co_return member_names_json({});
  // The rows are judged from the caller's map, which after a write already holds the new row, so
  // the file is not read again.
  trust->names = map;
  co_return member_names_json(live_member_name_rows(device_binding::device_bindings_list_rows(*trust)));
}

asio::awaitable<NamesResult<Json>> write_mine(MemberNamesCall call, std::optional<std::string> name) {
  auto root = CO_TRY(resolve_member_names_root(call.paths, call.state));
  // Both guards span load, change and write; otherwise two writers could load the same map and the
  // later write would drop the other's row. As locals they are destroyed in reverse order, the
  // permit before the lock.
  auto lock = co_await member_names_store_singleton().lock();
  auto permit = co_await quiesce_shared();
  auto loaded_context = co_await member_names_store_context(call.state, call.io, root);
  auto context = CO_TRY(std::move(loaded_context));
  auto signer = CO_TRY(member_names_signer(call.state));
  std::string normalised;
  if (name) {
    auto n = CO_TRY(normalize_member_name(*name));
    normalised = std::move(n);
  }
  auto loaded = co_await load_member_names(call.io, root, context);
  auto map = CO_TRY(std::move(loaded));
  const std::string key = hex_lower(ByteView(signer.person_id));
  // A withdrawal takes a new version too: a stored row at version 4 is replaced by a tombstone at
  // 5, not erased.
  const uint64_t version = next_member_name_version(map, key);
  auto row = sign_member_name_entry(signer.keypair, signer.person_id, version, !name, std::move(normalised));
  if (!row) co_return std::unexpected(err(Kind::Codec));
  map.insert_or_assign(key, std::move(*row));
  CO_TRY_VOID(co_await write_member_names(call.io, root, context, map));
  co_return co_await proven_live_rows(call, root, map);
}

}  // namespace

Json member_names_error_json(const MemberNamesError& e) {
  Json j = Json::object();
  j["kind"] = member_names_error_name(e.kind);
  // StoreUnreadable carries a blob error as well, but it is left out of this answer;
  // member_names_error_debug prints it.
  if (e.kind == Kind::Io) j["detail"] = Json{{"io_error_kind", std::string(io_failure_kind_name(e.io))}};
  if (e.kind == Kind::NameTooLong) j["detail"] = Json{{"max", kMemberNameMaxBytes}};
  return j;
}

NamesResult<std::string> normalize_member_name(std::string_view text) {
  // Composition can shorten the text, so the limit is measured last: "e" with a combining acute is
  // 3 bytes, but 2 once composed.
  const std::string nfc = normalize_nfc(text);
  std::string name(prefs::trim_white_space(nfc));
  if (name.empty()) return std::unexpected(err(Kind::NameEmpty));
  if (name.size() > kMemberNameMaxBytes) return std::unexpected(err(Kind::NameTooLong));
  return name;
}

uint64_t next_member_name_version(const MemberNameMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return 1;
  const uint64_t v = it->second.version;
  // At the maximum, adding one would wrap to 0 and rank the new row below the stored one.
  return v == std::numeric_limits<uint64_t>::max() ? v : v + 1;
}

Json member_names_json(const MemberNameMap& rows) {
  Json out = Json::object();
  for (const auto& [key, row] : rows) {
    Json r = Json::object();
    r["name"] = row.name;
    r["version"] = row.version;
    r["tombstone"] = row.tombstone;
    r["signature_hex"] = row.signature_hex;
    out[key] = std::move(r);
  }
  return out;
}

asio::awaitable<NamesResult<Json>> member_names_list(MemberNamesCall call) {
  auto root = CO_TRY(resolve_member_names_root(call.paths, call.state));
  auto loaded_context = co_await member_names_store_context(call.state, call.io, root);
  auto context = CO_TRY(std::move(loaded_context));
  auto loaded = co_await load_member_names(call.io, root, context);
  auto map = CO_TRY(std::move(loaded));
  co_return co_await proven_live_rows(call, root, map);
}

asio::awaitable<NamesResult<Json>> member_names_set_mine(MemberNamesCall call, std::string name) {
  co_return co_await write_mine(call, std::move(name));
}

asio::awaitable<NamesResult<Json>> member_names_clear_mine(MemberNamesCall call) {
  co_return co_await write_mine(call, std::nullopt);
}

}  // namespace zuvo::member_names
