// The application folder, vault folders and the paths inside a vault.
//
//   {base}/vaults/                 the vaults folder
//   {base}/vaults/{id}/            vault root (36-char lowercase UUIDv7)
//   {base}/vault/                  root of the legacy single vault
//   {base}/vaults/registry.json    the vault registry
//   {root}/notes/, {root}/vault.meta
//
// On Linux the application folder is $XDG_DATA_HOME/quvant.desktop (default
// ~/.local/share/quvant.desktop); the account folder is the same folder.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/vault_io.h"
#include "protocol/vault_ids.h"

namespace zuvo {

// The folder's identifier (VaultId, protocol/vault_ids.h): a UUID of
// version 7. Its 36-character lowercase hyphenated form names the folder.
std::string vault_id_to_string(const VaultId& id);

inline constexpr std::string_view LEGACY_VAULT_ID_STR = "00000000-0000-7000-8000-777777777777";
inline constexpr std::string_view kVaultsDirName = "vaults";
inline constexpr std::string_view kLegacyVaultDirName = "vault";
inline constexpr std::string_view kNotesDirName = "notes";
inline constexpr std::string_view kVaultMetaFileName = "vault.meta";

VaultId legacy_vault_id();

// The vault folder name test: exactly 36 bytes of '-', digits and lowercase
// letters, hyphens at 8, 13, 18 and 23, a valid UUID whose version is 7.
std::optional<VaultId> parse_vault_folder_name(std::string_view name) noexcept;

// The host interface for folders, time and events.
class VaultPathProvider {
 public:
  virtual ~VaultPathProvider() = default;
  virtual std::optional<Path> base_dir() const = 0;                              // 0
  virtual std::optional<Path> account_dir() const = 0;                           // 1
  virtual void emit_event(std::string_view name, const nlohmann::json& payload) const = 0;  // 2
  virtual uint64_t now_unix_secs() const;                                        // 3
  virtual uint64_t now_unix_ms() const;                                          // 4
  // Slot 5: the most memory one key derivation may use here; none = no limit.
  virtual std::optional<uint32_t> kdf_memory_ceiling_kib() const { return std::nullopt; }
  virtual std::optional<VaultId> current_vault_id() const { return std::nullopt; }  // 6
  virtual uint64_t monotonic_ms() const;                                         // 7
};

// No folders, no vault, events dropped, clocks at 0.
class InertPathProvider final : public VaultPathProvider {
 public:
  std::optional<Path> base_dir() const override { return std::nullopt; }
  std::optional<Path> account_dir() const override { return std::nullopt; }
  void emit_event(std::string_view, const nlohmann::json&) const override {}
  uint64_t now_unix_secs() const override { return 0; }
  uint64_t now_unix_ms() const override { return 0; }
  uint64_t monotonic_ms() const override { return 0; }
};

// $XDG_DATA_HOME/quvant.desktop, else $HOME/.local/share/quvant.desktop.
std::optional<Path> app_data_dir();
// $XDG_STATE_HOME/quvant.desktop, else $HOME/.local/state/quvant.desktop
// (logs, downloaded models).
std::optional<Path> local_app_data_dir();

// Folders from the XDG variables, system clocks; events go to `sink`.
class SystemPathProvider : public VaultPathProvider {
 public:
  using EventSink = void (*)(std::string_view name, const nlohmann::json& payload);
  explicit SystemPathProvider(EventSink sink = nullptr) : sink_(sink) {}
  std::optional<Path> base_dir() const override { return app_data_dir(); }
  std::optional<Path> account_dir() const override { return app_data_dir(); }
  void emit_event(std::string_view name, const nlohmann::json& payload) const override {
    if (sink_) sink_(name, payload);
  }

 private:
  EventSink sink_;
};

VaultId vault_id_for_root(const Path& root);
Path vault_root_for_id(const Path& base, const VaultId& id);
Path default_vault_root(const Path& base);
Path vault_root_in(const Path& base, const std::optional<VaultId>& id);
std::optional<Path> resolve_vault_root(const VaultPathProvider& provider, const std::optional<VaultId>& id);
Result<Path, IoError> resolve_vault_root_io(const VaultPathProvider& provider, const std::optional<VaultId>& id);
std::optional<Path> vault_root_for(const VaultPathProvider& provider, const VaultId& id);
std::optional<Path> default_vault_root_for(const VaultPathProvider& provider);
std::optional<Path> vault_root_or_default(const VaultPathProvider& provider, const std::optional<VaultId>& id);
// With an id the root and its parents are created (0700).
Result<Path, IoError> vault_root_io_for(const VaultPathProvider& provider, const std::optional<VaultId>& id);
asio::awaitable<Result<Path, IoError>> existing_vault_root(const VaultPathProvider& provider, VaultIo& storage,
                                                           std::optional<VaultId> id);
// Fails "vault root does not exist" (NotFound) without creating anything
// when the root is missing; else creates {root}/notes.
asio::awaitable<Result<Path, IoError>> prepare_notes_dir(VaultIo& storage, Path root);
// The same, blocking, keeping the system's error kind of a failed creation
// (AlreadyExists or NotADirectory when something else sits at "notes").
Result<Path, IoError> resolve_notes_dir(const Path& root);
asio::awaitable<Result<Path, IoError>> notes_dir(VaultIo& storage, const VaultPathProvider& provider,
                                                 std::optional<VaultId> id);
Result<Path, IoFailureKind> vault_meta_path_for(const VaultPathProvider& provider, const std::optional<VaultId>& id);

inline constexpr std::string_view kVaultRootResolutionFailed = "vault root resolution failed";
inline constexpr std::string_view kVaultRootDoesNotExist = "vault root does not exist";

}  // namespace zuvo
