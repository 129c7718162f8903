// Readers of a vault's preferences document. Problems with "vault.meta" or
// the unlock state are errors; problems with "vault.prefs" are not: the
// default document comes back with a status saying how it was got.
// Nothing is cached; no reader writes, moves or deletes anything.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/plugins/prefs/blob.h"
#include "core/vault_io.h"
#include "protocol/prefs.h"
#include "protocol/vault_ids.h"

namespace zuvo {
class VaultRuntimeState;
}

namespace zuvo::prefs {

inline constexpr std::string_view kPrefsLogTarget = "zuvo_core::plugins::prefs::commands";

enum class PrefsLoadStatus : uint8_t { Loaded = 0, Missing = 1, Degraded = 2 };

struct LoadedPrefs {
  Prefs document;
  PrefsLoadStatus load_status = PrefsLoadStatus::Loaded;
};

enum class PrefsReadErrorKind : uint8_t { SlotNotUnlocked, Io, InvalidVaultMeta };
const char* name(PrefsReadErrorKind kind);

struct PrefsReadError {
  PrefsReadErrorKind kind = PrefsReadErrorKind::SlotNotUnlocked;
  std::optional<IoFailureKind> io;  // Io only
  bool operator==(const PrefsReadError&) const = default;
};
// {"kind":...} or, for Io, {"detail":{"io_error_kind":...},"kind":"Io"}.
nlohmann::ordered_json serialize_prefs_read_error(const PrefsReadError& error);

struct VaultMetaProbe {
  bool zuv_family = false;  // "ZUV5".."ZUV8"; false for "ZUV1"
  AccountHash vault_id;     // bytes 6..21 of "vault.meta"
};

asio::awaitable<Result<VaultMetaProbe, PrefsReadError>> probe_vault_generation(VaultIo& io, Path meta_path);

// Never fails: listing failure -> defaults, Degraded (WARN "prefs_io_failed");
// no copy -> defaults, Missing; no copy opens -> defaults, Degraded
// (WARN "prefs_decrypt_failed" with the first copy's reason).
asio::awaitable<LoadedPrefs> load_prefs_or_defaults(VaultIo& io, Path prefs_path, PrefsKeyView subkey,
                                                    AccountHash vault_id);

// The same load on the calling thread, for synchronous callers.
Result<LoadedPrefs, PrefsReadError> read_prefs_for_vault_now(const Path& root, const VaultRuntimeState& state);

// The stored document of a root under the active vault's key; none when no
// vault is unlocked, "vault.meta" is unusable or the read degraded (so a
// caller never mistakes an unreadable document for the defaults). A missing
// "vault.prefs" gives the defaults.
std::optional<Prefs> read_prefs_if_readable(const Path& root, const VaultRuntimeState& state);

// The whole read under the active vault's key, whatever root is passed.
asio::awaitable<Result<LoadedPrefs, PrefsReadError>> read_prefs_for_vault(Path root, const VaultRuntimeState& state,
                                                                          VaultIo& io);
asio::awaitable<Result<Prefs, PrefsReadError>> read_prefs(Path root, const VaultRuntimeState& state, VaultIo& io);
// The active vault's document: one lookup of the vault session gives the
// vault id (hence the root) and the key used for the read.
asio::awaitable<Result<Prefs, PrefsReadError>> read_active_prefs(const VaultPathProvider& provider,
                                                                 const VaultRuntimeState& state, VaultIo& io);

}  // namespace zuvo::prefs
