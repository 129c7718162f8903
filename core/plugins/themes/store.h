// "vault.themes": the custom themes of a vault, one sealed JSON list from
// theme name to entry. Deleted themes stay as tombstones. A file that
// exists but does not open is StoreUnreadable, never an empty list.
#pragma once

#include <asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/session/state.h"
#include "core/singleton_quiesce.h"
#include "core/vault_io.h"
#include "protocol/aead.h"
#include "theme-validator/palette.h"

namespace zuvo::themes {

inline constexpr std::string_view kThemesFileName = "vault.themes";
inline constexpr std::string_view kCommandsTarget = "zuvo_core::plugins::themes::commands";

struct ThemeEntry {
  uint64_t created_at = 0;
  std::optional<uint64_t> deleted_at;  // set on a tombstone
  theme::Palette palette;              // empty on a tombstone
  uint64_t updated_at = 0;
  uint64_t version = 0;
  bool live() const { return !deleted_at; }
  bool operator==(const ThemeEntry&) const = default;
};
using CustomThemes = std::map<std::string, ThemeEntry>;

enum class ThemesErrorKind : uint8_t {
  SlotNotUnlocked,
  Io,
  InvalidVaultMeta,
  StoreUnreadable,
  NotFound,
  Encode,
  Invalid,
};
struct ThemesError {
  ThemesErrorKind kind = ThemesErrorKind::Io;
  IoFailureKind io = IoFailureKind::Other;
  theme::ThemeError invalid;  // for Invalid
};
// {"kind"} with {"detail":{"io_error_kind"}} for Io, {"detail":{"error":ThemeError}} for Invalid.
nlohmann::ordered_json themes_error_json(const ThemesError& error);
std::string_view themes_error_name(ThemesErrorKind kind);

// Compact JSON: names, entry keys and palette keys in byte order; "deleted_at"
// only when set, "version" only when not 0.
std::string custom_themes_json(const CustomThemes& themes);
// Any text that breaks the rules reads as the empty list.
CustomThemes parse_custom_themes(ByteView plaintext);
// The same reading with the failure kept (for callers that must not take
// an unreadable catalog for an empty one).
std::optional<CustomThemes> read_custom_themes(ByteView plaintext);

Result<SecretBytes, BlobOpenError> open_custom_themes_blob(KeyView subkey, Id16View vault_id, ByteView record);
// "ZUT5" with the layout flag set, else "ZUT1".
Result<Bytes, BlobOpenError> seal_custom_themes_blob(bool v2_layout, KeyView subkey, Id16View vault_id,
                                                     ByteView plaintext);
Result<Bytes, ThemesError> encode_custom_themes(bool v2_layout, KeyView subkey, Id16View vault_id,
                                                const CustomThemes& themes);

struct ThemeStoreMeta {
  bool v2_layout = false;
  std::array<uint8_t, 16> vault_id{};
};
asio::awaitable<Result<ThemeStoreMeta, ThemesError>> theme_store_vault_meta(VaultIo& io, Path meta_path);
Key32 themes_subkey(const KeyTier& tier, bool v2_layout);

// Reads take a copy that opens but does not parse as the empty list; a change,
// which writes the whole list back, must not (Strict: StoreUnreadable).
enum class ThemesRead : uint8_t { Lenient, Strict };
asio::awaitable<Result<CustomThemes, ThemesError>> open_themes_file(VaultIo& io, Path vault_dir, KeyView subkey,
                                                                   Id16View vault_id,
                                                                   ThemesRead mode = ThemesRead::Lenient);
// The empty list removes the file.
asio::awaitable<Result<void, ThemesError>> write_themes_file(VaultIo& io, Path vault_dir, bool v2_layout,
                                                             KeyView subkey, Id16View vault_id,
                                                             const CustomThemes& themes);

// The themes of the vault whose folder and key tier were read together.
asio::awaitable<Result<CustomThemes, ThemesError>> load_theme_store(VaultIo& io, Path vault_dir, KeyTier tier);

// Serialises every read-modify-write of "vault.themes" in the process.
AsyncMutex& themes_state_cell();

}  // namespace zuvo::themes
