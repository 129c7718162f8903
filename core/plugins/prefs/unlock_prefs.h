// The preferences the post-unlock pipeline applies, read synchronously from
// the unlocked vault's "vault.prefs" (defaults when it is missing or does
// not open; errors only for the unlock state and "vault.meta").
#pragma once

#include <filesystem>
#include <optional>

#include "core/session/roles.h"
#include "protocol/prefs.h"

namespace zuvo::prefs {

// The subset post-unlock applies; paired extensions keep their tokens, which
// the pairing registry needs to rebuild itself.
UnlockPrefs unlock_prefs_from(const Prefs& prefs);

std::optional<UnlockPrefs> read_unlock_prefs(const std::filesystem::path& root, const VaultRuntimeState& state,
                                             zuvo::PrefsReadError* error);

// The preferences role of the unlock paths: the vault's stored document.
class VaultPrefsReader : public UnlockPrefsRole {
 public:
  std::optional<UnlockPrefs> read_prefs(const std::filesystem::path& root, const VaultRuntimeState& state,
                                        zuvo::PrefsReadError* error) override {
    return read_unlock_prefs(root, state, error);
  }
};

}  // namespace zuvo::prefs
