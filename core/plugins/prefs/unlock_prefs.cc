// The preferences the post-unlock pipeline applies, read synchronously.
#include "core/plugins/prefs/unlock_prefs.h"

#include "core/plugins/prefs/load.h"

namespace zuvo::prefs {

// Loads a vault's preferences synchronously and cuts them down to the values the unlock path
// applies. read_unlock_prefs passes the loaded document to unlock_prefs_from, which copies the
// fields and rebuilds the paired extensions as JSON objects. A failed read gives nullopt, with its
// reason translated into the caller's enum.
UnlockPrefs unlock_prefs_from(const Prefs& prefs) {
  UnlockPrefs out;
  out.screen_capture_protection = prefs.screen_capture_protection;
  out.auto_lock_seconds = prefs.auto_lock_seconds;
  out.label = prefs.label;
  out.icon = prefs.icon;
  out.paired_extensions = nlohmann::json::array();
  for (const auto& e : prefs.paired_extensions) {
    nlohmann::json j = nlohmann::json::object();
    j["extension_id"] = e.extension_id;
    // An unset time is written as null, so the key is present in each entry.
    j["paired_at"] = e.paired_at ? nlohmann::json(*e.paired_at) : nlohmann::json(nullptr);
    j["revoked"] = e.revoked;
    j["token_value"] = e.token_value;
    out.paired_extensions.push_back(std::move(j));
  }
  return out;
}

std::optional<UnlockPrefs> read_unlock_prefs(const std::filesystem::path& root, const VaultRuntimeState& state,
                                             zuvo::PrefsReadError* error) {
  auto read = read_prefs_for_vault_now(root, state);
  if (read) return unlock_prefs_from(read->document);
  // A caller that needs no reason may pass null; after a successful read *error is left untouched.
  if (error) {
    switch (read.error().kind) {
      case PrefsReadErrorKind::SlotNotUnlocked: *error = zuvo::PrefsReadError::SlotNotUnlocked; break;
      case PrefsReadErrorKind::InvalidVaultMeta: *error = zuvo::PrefsReadError::InvalidVaultMeta; break;
      case PrefsReadErrorKind::Io: *error = zuvo::PrefsReadError::Io; break;
    }
  }
  return std::nullopt;
}

}  // namespace zuvo::prefs
