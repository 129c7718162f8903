// The "themes" plug-in: list, read, export, import and delete the custom
// themes of the active vault.
//
//   ThemesContext ctx{state, paths, io, hooks};
//   auto r = co_await themes_import(ctx, "Dusk", palette_json);
//
// Every command reads the vault once: its folder and key tier come from one
// held slot guard, so a vault switched in meanwhile never has its list
// sealed under another vault's key.
//
// Palettes are checked by theme-validator/; the store is store.h, the sync
// merge core/plugins/sync/planes/theme_merge.h. The command table, each name
// beside the arguments it reads, is the desktop shell's (themes_runtime.cc).
#pragma once

#include <string_view>
#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/hooks.h"
#include "core/paths.h"
#include "core/plugins/themes/store.h"

namespace zuvo::themes {

struct ThemesContext {
  VaultRuntimeState& state;
  const VaultPathProvider& paths;  // folders and the clock
  VaultIo& io;
  std::shared_ptr<Hooks> hooks;
};

// The live themes, each {"name", "palette"} with the palette sanitised.
nlohmann::ordered_json list_theme_names(const CustomThemes& themes);
// The sanitised palette of a live theme; with `contrast` also checked.
Result<theme::Palette, ThemesError> export_theme_palette(const CustomThemes& themes, std::string_view name,
                                                         bool contrast);
void import_theme_entry(CustomThemes& themes, const std::string& name, theme::Palette palette, uint64_t now);
void delete_theme_entry(CustomThemes& themes, const std::string& name, uint64_t now);

asio::awaitable<Result<nlohmann::ordered_json, ThemesError>> themes_list(ThemesContext& ctx);
asio::awaitable<Result<nlohmann::ordered_json, ThemesError>> themes_read(ThemesContext& ctx, std::string name);
asio::awaitable<Result<nlohmann::ordered_json, ThemesError>> themes_export(ThemesContext& ctx, std::string name);
asio::awaitable<Result<void, ThemesError>> themes_import(ThemesContext& ctx, std::string name,
                                                         std::string palette_json);
asio::awaitable<Result<void, ThemesError>> themes_delete(ThemesContext& ctx, std::string name);

}  // namespace zuvo::themes
