// The "themes" plug-in on the host, on the vault session of "vault-unlock".
#include "core/plugins/themes/commands.h"
#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {
namespace {

template <typename T>
CommandResult themes_reply(Result<T, themes::ThemesError> r) {
  if (!r) return std::unexpected(themes::themes_error_json(r.error()));
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return Json(std::move(*r));
  }
}

}  // namespace

Dispatcher themes_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    const std::string& c = call.command;
    if (!themes::themes_handles(c)) return std::nullopt;
    auto handles = call.app.state<UnlockHandles>();
    if (!handles) return CommandResult(std::unexpected(missing_state(call, "state")));
    themes::ThemesContext ctx{*handles->state, *handles->paths, local_vault_io(), handles->hooks};
    if (c == "themes_list") return themes_reply(run_to_end(themes::themes_list(ctx)));
    auto name = arg_string(call, "name");
    if (!name) return CommandResult(std::unexpected(std::move(name.error())));
    if (c == "themes_read") return themes_reply(run_to_end(themes::themes_read(ctx, std::move(*name))));
    if (c == "themes_export") return themes_reply(run_to_end(themes::themes_export(ctx, std::move(*name))));
    if (c == "themes_delete") return themes_reply(run_to_end(themes::themes_delete(ctx, std::move(*name))));
    auto palette = arg_string(call, "paletteJson");
    if (!palette) return CommandResult(std::unexpected(std::move(palette.error())));
    return themes_reply(run_to_end(themes::themes_import(ctx, std::move(*name), std::move(*palette))));
  };
}

}  // namespace zuvo::desktop
