// What the sealed per-vault stores of the indices and the search need of the
// active vault, read once: its id, its root folder and its key tier. Every
// later step of a persist or hydrate uses these, so one run never pairs one
// vault's folder with another vault's key.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>

#include "core/paths.h"
#include "core/plugins/vault_unlock/state.h"
#include "core/vault_io.h"
#include "protocol/vault_ids.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo {

// The v0.2 label family flag ("ZUV5" to "ZUV8") and the account hash of a
// "vault.meta".
struct VaultMetaIdentity {
  bool v2_family = false;
  AccountHash account;
};
enum class VaultMetaIdentityError : uint8_t { Io, InvalidVaultMeta };

Result<VaultMetaIdentity, VaultMetaIdentityError> vault_meta_identity_of(ByteView meta);
// Through the storage backend / directly from the file system.
asio::awaitable<Result<VaultMetaIdentity, VaultMetaIdentityError>> vault_meta_identity(VaultIo& io, Path meta_path);
Result<VaultMetaIdentity, VaultMetaIdentityError> read_vault_meta_identity(const Path& meta_path);

// The active (smallest-id Unlocked) vault. `guard` is held only when asked.
struct ActiveVaultStore {
  std::optional<SlotReadGuard> guard;
  VaultId id;
  Path root;
  KeyTier tier;
  Key32 items_key;
  MetaVaultId meta_vault_id;
};
enum class ActiveVaultStoreError : uint8_t { NotUnlocked, RootUnresolved };

// With `hold_guard` the slot's read guard stays held in the answer (persist);
// without it the guard is released once the id and keys are copied (hydrate).
Result<ActiveVaultStore, ActiveVaultStoreError> take_active_vault_store(const VaultRuntimeState& state,
                                                                        const VaultPathProvider& provider,
                                                                        bool hold_guard);

}  // namespace zuvo
