// The label family and account hash of a "vault.meta", read for the sealed per-vault stores.
#include "core/vault_meta_identity.h"

#include <string_view>

#include "protocol/vault_meta.h"

namespace zuvo {

Result<VaultMetaIdentity, VaultMetaIdentityError> vault_meta_identity_of(ByteView meta) {
  const bool v2 = vault_meta_is_v2_family(meta);
  auto parsed = parse_vault_meta(meta);
  if (!parsed) return std::unexpected(VaultMetaIdentityError::InvalidVaultMeta);
  return VaultMetaIdentity{v2, parsed->vault_id};
}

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

}  // namespace zuvo
