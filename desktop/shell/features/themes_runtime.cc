// The "themes" plug-in on the host, on the vault session of "vault-unlock".
#include "core/plugins/themes/commands.h"
#include "desktop/host/command_table.h"
#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {
namespace {

// Answers theme commands on the unlocked vault's handles. run_on_state gets the command table and
// a lambda that builds a ThemesContext from those handles; the chosen handler takes its strings
// out of the call, runs the core task through run_to_end and hands the outcome to themes_reply,
// which makes it JSON. An argument error is returned before any task is started.
template <typename T>
CommandResult themes_reply(Result<T, themes::ThemesError> r) {
  if (!r) return std::unexpected(themes::themes_error_json(r.error()));
  // A void result has no value to move into Json, so the other branch would not compile for it;
  // success is then answered as null.
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return Json(std::move(*r));
  }
}

// Every command runs on the vault of the unlock handles.
using Handler = CommandResult (*)(CommandCall&, themes::ThemesContext&);

// A command on one theme: its "name" read first.
template <auto command>
CommandResult on_named_theme(CommandCall& call, themes::ThemesContext& ctx) {
  auto name = arg_string(call, "name");
  if (!name) return CommandResult(std::unexpected(std::move(name.error())));
  return themes_reply(run_to_end(command(ctx, std::move(*name))));
}

CommandResult import_theme(CommandCall& call, themes::ThemesContext& ctx) {
  auto name = arg_string(call, "name");
  if (!name) return CommandResult(std::unexpected(std::move(name.error())));
  // Read only once the name is good, so a call with both arguments bad reports the name's error
  // alone.
  auto palette = arg_string(call, "paletteJson");
  if (!palette) return CommandResult(std::unexpected(std::move(palette.error())));
  return themes_reply(run_to_end(themes::themes_import(ctx, std::move(*name), std::move(*palette))));
}

// Both the list of names and the dispatcher read this table, so one new entry is listed and served
// together.
constexpr CommandEntry<Handler> kThemesCommands[] = {
    {"themes_import", import_theme},
    {"themes_export", on_named_theme<themes::themes_export>},
    {"themes_delete", on_named_theme<themes::themes_delete>},
    {"themes_list",
     [](CommandCall&, themes::ThemesContext& ctx) { return themes_reply(run_to_end(themes::themes_list(ctx))); }},
    {"themes_read", on_named_theme<themes::themes_read>},
};

}  // namespace

std::vector<std::string_view> themes_command_names() { return command_names(kThemesCommands); }

Dispatcher themes_dispatcher() {
  return [](CommandCall& call) {
    return run_on_state<UnlockHandles>(kThemesCommands, call, "state", [](UnlockHandles& handles) {
      return themes::ThemesContext{*handles.state, *handles.paths, local_vault_io(), handles.hooks};
    });
  };
}

}  // namespace zuvo::desktop
