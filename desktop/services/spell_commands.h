// The "spell" plug-in: spell_check, spell_set_active_languages,
// add_to_personal_dictionary and ignore_word_in_vault, and the hydration of
// the active vault's personal dictionary after an unlock.
#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>

#include "desktop/host/app.h"
#include "desktop/services/spell_state.h"

namespace zuvo {
class VaultRuntimeState;
}

namespace zuvo::desktop {

Dispatcher spell_dispatcher();
// The names of its commands (for the catalogue).
std::vector<std::string_view> spell_command_names();
SetupStep spell_setup();  // registers SpellState

// Loads the active vault's "vault.dictionary" into the spell state. Never
// fails the caller; an unreadable record leaves the dictionary unloaded.
asio::awaitable<void> hydrate_vault_dictionary(std::shared_ptr<SpellState> spell, VaultRuntimeState& state,
                                               std::optional<std::filesystem::path> base);

uint64_t wall_clock_ms();

}  // namespace zuvo::desktop
