// Reads once what the indices and search stores need of the active vault.
#include "core/plugins/vault_indices/vault_store_keys.h"

#include <string_view>

#include "protocol/vault_meta.h"

namespace zuvo {

// The family flag is taken from the raw bytes, but it is returned only if the whole file also
// parses.
Result<VaultMetaIdentity, VaultMetaIdentityError> vault_meta_identity_of(ByteView meta) {
  const bool v2 = vault_meta_is_v2_family(meta);
  auto parsed = parse_vault_meta(meta);
  if (!parsed) return std::unexpected(VaultMetaIdentityError::InvalidVaultMeta);
  return VaultMetaIdentity{v2, parsed->vault_id};
}

// The path is taken by value so that it lives in the coroutine's frame across the suspension. `io`
// is a reference and must outlive the await.
asio::awaitable<Result<VaultMetaIdentity, VaultMetaIdentityError>> vault_meta_identity(VaultIo& io, Path meta_path) {
  auto bytes = co_await io.read(meta_path);
  if (!bytes) co_return std::unexpected(VaultMetaIdentityError::Io);
  co_return vault_meta_identity_of(*bytes);
}

Result<VaultMetaIdentity, VaultMetaIdentityError> read_vault_meta_identity(const Path& meta_path) {
  auto bytes = fs_sync::read_file(meta_path);
  if (!bytes) return std::unexpected(VaultMetaIdentityError::Io);
  return vault_meta_identity_of(*bytes);
}

Result<ActiveVaultStore, ActiveVaultStoreError> take_active_vault_store(const VaultRuntimeState& state,
                                                                        const VaultPathProvider& provider,
                                                                        bool hold_guard) {
  auto held = state.active_items_key_guard();
  if (!held) return std::unexpected(ActiveVaultStoreError::NotUnlocked);
  // Copied first, because the guard is moved away or released just below.
  const VaultId id = held->guard.vault_id();
  std::optional<SlotReadGuard> guard;
  if (hold_guard) guard.emplace(std::move(held->guard));
  else held->guard.release();
  // Runs after the guard is settled: with `hold_guard` the slot is still held here, and a failed
  // lookup gives it up as the local guard is destroyed.
  auto root = resolve_vault_root(provider, id);
  if (!root) return std::unexpected(ActiveVaultStoreError::RootUnresolved);
  return ActiveVaultStore{std::move(guard), id, std::move(*root), std::move(held->tier), std::move(held->items_key),
                          held->meta_vault_id};
}

}  // namespace zuvo
