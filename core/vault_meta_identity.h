// The label family and account hash of a "vault.meta", which choose the
// subkeys of the sealed per-vault stores.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>

#include "core/paths.h"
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

}  // namespace zuvo
