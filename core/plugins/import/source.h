// Import sources: another vault, or a backup extracted to a staging folder,
// opened read-only beside the unlocked vault. Its keys live in an
// ImportSource slot of the session; the readers find it by its id.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/hooks.h"
#include "core/paths.h"
#include "core/plugins/attachments/commands.h"
#include "core/session/state.h"
#include "core/vault_io.h"
#include "protocol/secure.h"

namespace zuvo::importer {

inline constexpr std::string_view kSourceTarget = "zuvo_core::plugins::vault_unlock::import_source";

// The failures of an open; names as the unlock's own error record.
enum class OpenErrorKind : uint8_t {
  VaultNotFound,
  InvalidCredentialOrVault,
  InvalidVaultMeta,
  IoError,
  KdfMemoryExceedsHostCapability,
  VaultUpgradedUnsupported,
  UnlockInProgress,
  VaultOpenAsImportSource,
  NoActiveVaultToImportInto,
  VaultAlreadyUnlocked,
  VaultRecoveryInProgress,
  JoinFailure,
};
const char* open_error_name(OpenErrorKind kind);

struct OpenError {
  OpenErrorKind kind = OpenErrorKind::InvalidVaultMeta;
  IoFailureKind io = IoFailureKind::Other;  // IoError
  uint32_t required_mib = 0;                // KdfMemoryExceedsHostCapability
  uint32_t available_mib = 0;
  static OpenError of(OpenErrorKind k) { return OpenError{k}; }
  bool operator==(const OpenError&) const = default;
};
nlohmann::ordered_json to_json(const OpenError& e);

struct ImportCredential {
  enum class Kind : uint8_t { Password, RecoveryPhrase };
  Kind kind = Kind::Password;
  SecretBytes text;
};
// Exactly one of the two given (an empty text counts as given); else none.
std::optional<ImportCredential> select_import_credential(std::optional<SecretBytes> password,
                                                         std::optional<SecretBytes> phrase);

// The source's keys, as the vault's own key derivation opens them.
struct SourceKeys {
  Key32 root_key;
  Key32 items_key;
  MetaVaultId meta_vault_id{};
};
enum class KeyFailure : uint8_t { WrongCredential, BadMeta, Unsupported };
using KeyJob = std::function<Result<SourceKeys, KeyFailure>(const Bytes& meta, SecretBytes credential)>;

// What the importer asks of the unlock and recovery features (the shell
// fills it); unset jobs refuse as a bad vault.meta.
struct ImportKeyRole {
  KeyJob by_password;  // "ZUV1" and "ZUV5" only
  KeyJob by_phrase;
};

using AttachmentImportJob = std::function<asio::awaitable<
    Result<attachments::AttachmentImportResult, attachments::ImportFailure>>(attachments::AttachmentImportRequest)>;

struct ImportContext {
  VaultRuntimeState& state;
  std::shared_ptr<Hooks> hooks;
  const VaultPathProvider& paths;
  VaultIo& io;
  ImportKeyRole keys;
  // The target's ordinary attachment import.
  AttachmentImportJob import_attachment;
};

// The folder and keys of an open source, copied under the read lock.
struct SourceView {
  Path root;
  Key32 root_key;
  Key32 items_key;
  MetaVaultId meta_vault_id{};
};
// None unless an ImportSource slot is under `id`.
std::optional<SourceView> copy_source(const VaultRuntimeState& state, const VaultId& id);

asio::awaitable<Result<void, OpenError>> open_import_source(ImportContext& ctx, VaultId source_id, Path root,
                                                            ImportCredential credential);
asio::awaitable<void> close_import_source(VaultRuntimeState& state, VaultId source_id);

// The command `import_source_open`.
asio::awaitable<Result<void, OpenError>> import_source_open(ImportContext& ctx, std::optional<std::string> id_text,
                                                            std::optional<SecretBytes> password,
                                                            std::optional<SecretBytes> phrase);

}  // namespace zuvo::importer
