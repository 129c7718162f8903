// The storage health probe and the layout generation value.
#include "core/plugins/vault_unlock/storage_health.h"

#include "protocol/vault_meta_generation.h"

namespace zuvo {

// Names the layout generation that vault.meta's leading bytes show, and separately reports whether
// the active vault's storage can still be opened. The probe takes the vault id from a slot guard,
// reads vault.meta through ctx.io and answers with a JSON state, adding io_error_kind when a path
// or file lookup fails. The generation names are output text, since write_vault_generation_json
// puts them into JSON as they stand.
std::string_view vault_layout_generation_name(VaultLayoutGeneration g) {
  switch (g) {
    case VaultLayoutGeneration::ZUV5: return "ZUV5";
    case VaultLayoutGeneration::ZUV6: return "ZUV6";
    case VaultLayoutGeneration::ZUV7: return "ZUV7";
    case VaultLayoutGeneration::ZUV8: return "ZUV8";
    case VaultLayoutGeneration::ZUV1: return "ZUV1";
    case VaultLayoutGeneration::Absent: return "absent";
    case VaultLayoutGeneration::Unreadable: return "unreadable";
    case VaultLayoutGeneration::Unknown: return "unknown";
  }
  return "unknown";
}

VaultLayoutGeneration layout_generation_of(ByteView meta) {
  const auto generation = read_vault_meta_generation(meta);
  if (!generation) return VaultLayoutGeneration::Unknown;
  switch (*generation) {
    case VaultMetaGeneration::Zuv1: return VaultLayoutGeneration::ZUV1;
    case VaultMetaGeneration::Zuv5: return VaultLayoutGeneration::ZUV5;
    case VaultMetaGeneration::Zuv6: return VaultLayoutGeneration::ZUV6;
    case VaultMetaGeneration::Zuv7: return VaultLayoutGeneration::ZUV7;
    case VaultMetaGeneration::Zuv8: return VaultLayoutGeneration::ZUV8;
  }
  return VaultLayoutGeneration::Unknown;
}

void write_vault_generation_json(VaultLayoutGeneration g, nlohmann::json& out) {
  out = std::string(vault_layout_generation_name(g));
}

asio::awaitable<nlohmann::ordered_json> vault_storage_health(UnlockContext& ctx) {
  auto state = [](const char* s) { return nlohmann::ordered_json{{"state", s}}; };
  auto unknown = [](IoFailureKind k) {
    return nlohmann::ordered_json{{"state", "unknown"}, {"io_error_kind", std::string(io_failure_kind_name(k))}};
  };
  // One guard answers both questions (which vault, and is it Unlocked);
  // it is released before any file is touched.
  std::optional<VaultId> id;
  {
    auto guard = ctx.state.active_slot_read();
    // The id stays empty unless the slot is Unlocked, so a recovering vault reports "not_unlocked"
    // and its folder is not probed.
    if (slot_kind_of(ctx.state.lookup_vault_slot(guard)) == SlotKind::Unlocked) id = guard.vault_id();
  }
  if (!id) co_return state("not_unlocked");
  auto root = vault_root_for(ctx.paths, *id);
  if (!root) co_return unknown(IoFailureKind::Other);
  auto bytes = co_await ctx.io.read(*root / "vault.meta");
  if (bytes) co_return state(parse_vault_meta(*bytes) ? "healthy" : "unopenable");
  // Only NotFound goes on to the folder check; another read error says nothing about whether the
  // record exists, so it is reported as "unknown" with its kind.
  if (bytes.error() != IoFailureKind::NotFound) co_return unknown(bytes.error());
  auto exists = co_await ctx.io.exists(*root);
  if (!exists) co_return unknown(exists.error());
  // The missing vault.meta alone is ambiguous: with the folder still there the vault is
  // "unopenable", with the folder gone too it is "evicted".
  co_return state(*exists ? "unopenable" : "evicted");
}

}  // namespace zuvo
