// GCC 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <filesystem>
#include <system_error>

#include "core/plugins/notes/commands.h"
#include "core/vault_io.h"
#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {
namespace {

// The vault's preferences as the field edit reads them: the defaults while
// no "vault.prefs" exists; a stored document cannot be opened by this build
// yet, so it reads as unreadable rather than as empty.
std::optional<Prefs> read_vault_prefs(const Path& vault_root) {
  std::error_code ec;
  const bool present = std::filesystem::exists(vault_root / "vault.prefs", ec);
  if (ec || present) return std::nullopt;
  return Prefs{};
}

}  // namespace

Dispatcher notes_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (!notes::notes_handles(call.command)) return std::nullopt;
    // The notes work on the vault session that vault-unlock set up.
    auto handles = call.app.state<UnlockHandles>();
    if (!handles) return CommandResult(std::unexpected(missing_state(call, "state")));
    notes::NotesContext ctx{*handles->state, handles->hooks, local_vault_io(), *handles->paths, {}, {},
                            read_vault_prefs};
    auto reply = run_to_end(notes::invoke_notes(ctx, call.command, call.args));
    if (reply) return CommandResult(nlohmann::json(*reply));
    return CommandResult(std::unexpected(nlohmann::json(reply.error())));
  };
}

}  // namespace zuvo::desktop
