// Vault labels on this device: the vault-label key store (the platform's
// host keychain), the erase of one vault's sealed label with its key, the
// hide-vault-names flag ("vault-names.json") and the three label commands.
#pragma once

#include <vector>
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/account/key.h"
#include "core/lifecycle.h"
#include "core/session/roles.h"
#include "protocol/hide_flag.h"

namespace zuvo {
// The vault's label key in `store` under its id text: a 32-byte entry is the
// key; no entry or one of another length is NoKey ("key_missing"); a store
// failure (a locked or absent keyring among them) is Failed, so the caller
// keeps the label file.
LabelKeyLookup fetch_vault_label_key(HostKeychain& store, std::string_view vault_id_text);
}  // namespace zuvo

namespace zuvo::vault_label {

using lifecycle::CommandReply;
using lifecycle::J;

inline constexpr std::string_view kHideFlagFile = "vault-names.json";
inline constexpr std::string_view kLabelFile = "vault.label";
inline constexpr std::string_view kAvailabilityProbe = "availability-probe";

// The label errors of the key store and the erase, with their log reasons.
enum class LabelError : uint8_t { KeychainUnavailable, KeyMissing, EmptyLabel, LabelTooLong, Io, Backend };
const char* reason_name(LabelError e);
struct LabelFailure {
  LabelError error = LabelError::Backend;
  IoFailureKind io = IoFailureKind::Other;
};
LabelFailure label_failure_of(const KeychainFailure& f);

Result<void, LabelFailure> delete_vault_label_key(HostKeychain& store, const VaultId& id);
Result<void, LabelFailure> remove_vault_label_file(const Path& vault_dir);
// Deletes the key, then removes "vault.label" whatever the first answered.
Result<void, LabelFailure> erase_vault_label(const VaultId& id, const Path& vault_dir, HostKeychain& store);
void erase_vault_label_best_effort(const VaultId& id, const Path& vault_dir, HostKeychain& store);
void warn_label_writeback_failed(std::string_view reason);
bool label_key_store_available(HostKeychain& store);

// The label role of the unlock paths: the key from the installed key store.
class LabelKeyStoreRole : public VaultLabelRole {
 public:
  LabelKeyLookup vault_label_key(const std::string& vault_id_text) override;
};

// The flag file: {"hidden": bool}; an absent file reads false.
Result<Path, IoFailureKind> hide_flag_path(const VaultPathProvider& provider);

enum class HideVaultNamesErrorKind : uint8_t { Io, Parse, KeychainUnavailable, EraseIncomplete };
struct HideVaultNamesError {
  HideVaultNamesErrorKind kind = HideVaultNamesErrorKind::EraseIncomplete;
  IoFailureKind io = IoFailureKind::Other;
};
J to_json(const HideVaultNamesError& e);

Result<bool, HideVaultNamesError> hide_vault_names(const VaultPathProvider& provider);
Result<bool, HideVaultNamesError> set_hide_vault_names(const VaultPathProvider& provider, bool hidden);
bool vault_label_keychain_status();

bool vault_label_handles(std::string_view command);
// The names of its commands, in its table's order (for the catalogue).
std::vector<std::string_view> vault_label_command_names();
// The label commands block on small files: run them off the event loop.
CommandReply invoke_vault_label(const VaultPathProvider& provider, std::string_view command,
                                const nlohmann::json& args);

}  // namespace zuvo::vault_label
