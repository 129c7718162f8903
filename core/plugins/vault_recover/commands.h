// The "vault-recover" plug-in: `recover_with_phrase` opens the root key from
// the recovery wrap and parks the vault's keys in a Recovering slot;
// `complete_recovery` wraps that root key under a new password (vault.meta
// keeps its generation, recovery wrap and items-key wrap) and unlocks;
// `resolve_vault_by_account_number` finds the vault of an account number.
#pragma once

#include <vector>
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/lifecycle.h"
#include "core/plugins/vault_unlock/lifecycle_context.h"

namespace zuvo::vault_recover {

using lifecycle::CommandReply;
using lifecycle::LifecycleContext;

inline constexpr std::string_view kLogTarget = "zuvo_core::plugins::vault_recover::commands";

enum class VaultRecoveryErrorKind : uint8_t {
  VaultNotFound,
  InvalidCredentialOrVault,
  InvalidVaultMeta,
  IoError,
  RecoveryInProgress,
  VaultOpenAsImportSource,
  VaultAlreadyUnlocked,
  RecoveryAlreadyInProgress,
  VaultRecoveryRequiresActiveSession,
  JoinFailure,
  RecoveryAbortedByLock,
  WeakNewPassword,
};
struct VaultRecoveryError {
  VaultRecoveryErrorKind kind = VaultRecoveryErrorKind::InvalidVaultMeta;
  IoFailureKind io = IoFailureKind::Other;  // with IoError
  static VaultRecoveryError of(VaultRecoveryErrorKind k) { return {k}; }
  static VaultRecoveryError io_error(IoFailureKind k) { return {VaultRecoveryErrorKind::IoError, k}; }
  bool operator==(const VaultRecoveryError&) const = default;
};
const char* name(VaultRecoveryErrorKind kind);
// {"kind"}, or {"kind":"IoError","detail":{"io_error_kind": ...}}.
lifecycle::J to_json(const VaultRecoveryError& e);

struct RecoveredKeys {
  Key32 root_key;
  Key32 items_key;
  AccountHash account_hash;
  ItemsKeyId meta_vault_id;
};

// The phrase's root key (InvalidCredentialOrVault when the wrap does not
// authenticate, InvalidVaultMeta for anything else).
Result<Key32, VaultRecoveryError> recovery_root_unwrap(bool v2, ByteView typed_phrase, const VaultMeta& meta);
Result<Key32, VaultRecoveryError> recovery_items_key_unwrap(bool v2, const Key32& key, const VaultMeta& meta);
Result<RecoveredKeys, VaultRecoveryError> recovery_kdf_task(const Bytes& meta_bytes, SecretBytes phrase);
// The new vault.meta bytes in the record's own generation.
Result<Bytes, VaultRecoveryError> complete_recovery_task(const Bytes& meta_bytes, SecretBytes new_password,
                                                         Key32 root_key);

asio::awaitable<Result<void, VaultRecoveryError>> recover_with_phrase(LifecycleContext& ctx,
                                                                      std::optional<std::string> vault_id,
                                                                      SecretBytes phrase);
asio::awaitable<Result<void, VaultRecoveryError>> complete_recovery(LifecycleContext& ctx,
                                                                    std::optional<std::string> vault_id,
                                                                    SecretBytes new_password);
// The matching vault's id text, or none.
std::optional<std::string> resolve_vault_by_account_scan(const Path& base, std::string_view account_number);
asio::awaitable<Result<std::optional<std::string>, VaultRecoveryError>> resolve_vault_by_account_number(
    LifecycleContext& ctx, std::string account_number);

// Its commands: the check, the names in the table's order (for the
// catalogue) and the dispatch.
const lifecycle::CommandSet<LifecycleContext>& vault_recover_commands();

}  // namespace zuvo::vault_recover
