// The "vault-change-password" plug-in: `change_password` re-wraps the active
// vault's root key under a new password. Only the password salt and wrap of
// vault.meta change; the slot, its keys and every sealed file stay valid.
#pragma once

#include <vector>
#include <string_view>
#include <asio/awaitable.hpp>

#include "core/lifecycle.h"
#include "core/plugins/vault_unlock/lifecycle_context.h"

namespace zuvo::vault_change_password {

using lifecycle::CommandReply;
using lifecycle::LifecycleContext;

inline constexpr std::string_view kLogTarget = "zuvo_core::plugins::vault_change_password::commands";

enum class VaultChangePasswordErrorKind : uint8_t {
  InvalidCredentialOrVault,
  InvalidVaultMeta,
  ServerAckPending,
  VaultMetaChangedExternally,
  VaultLockedDuringChange,
  ChangePasswordInProgress,
  VaultNotUnlocked,
  SamePasswordRejected,
  WeakNewPassword,
  IoError,
  JoinFailure,
};
struct VaultChangePasswordError {
  VaultChangePasswordErrorKind kind = VaultChangePasswordErrorKind::InvalidVaultMeta;
  IoFailureKind io = IoFailureKind::Other;
  static VaultChangePasswordError of(VaultChangePasswordErrorKind k) { return {k}; }
  static VaultChangePasswordError io_error(IoFailureKind k) { return {VaultChangePasswordErrorKind::IoError, k}; }
  bool operator==(const VaultChangePasswordError&) const = default;
};
const char* name(VaultChangePasswordErrorKind kind);
lifecycle::J to_json(const VaultChangePasswordError& e);

struct ChangePasswordInput {
  Path meta_path;
  SecretBytes current_password;
  SecretBytes new_password;
  Digest32 expected_snapshot{};
  Key32 root_key;
};
// Proves the file, the current password and the root key, then answers the
// new vault.meta bytes (fresh salt and nonce); writes nothing.
Result<Bytes, VaultChangePasswordError> change_password_task(ChangePasswordInput input);

asio::awaitable<Result<void, VaultChangePasswordError>> change_password(LifecycleContext& ctx,
                                                                        SecretBytes current_password,
                                                                        SecretBytes new_password);

// Its commands: the check, the names in the table's order (for the
// catalogue) and the dispatch.
const lifecycle::CommandSet<LifecycleContext>& vault_change_password_commands();

}  // namespace zuvo::vault_change_password
