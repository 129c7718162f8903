// The label family and account hash of a "vault.meta", read for the sealed per-vault stores.
#include "core/vault_meta_identity.h"

#include <string_view>

#include "protocol/vault_meta.h"

namespace zuvo {

bool vault_meta_is_v2_family(ByteView meta) {
  if (meta.size() < 4) return false;
  const std::string_view m(reinterpret_cast<const char*>(meta.data()), 4);
  return m == "ZUV5" || m == "ZUV6" || m == "ZUV7" || m == "ZUV8";
}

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
