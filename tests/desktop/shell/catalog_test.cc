// The catalogue against the dispatchers: each plug-in's dispatcher takes
// exactly the commands of its catalogue entry, no fewer (a name the access
// table admits that no handler answers) and no more (a handler the access
// table never lets a call reach, or one answering another plug-in's name).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "desktop/context/asset_table.h"
#include "desktop/context/catalog.h"
#include "desktop/context/context.h"
#include "desktop/services/updater_commands.h"
#include "desktop/shell/shell.h"

using namespace zuvo::desktop;

namespace {

// The plug-ins registered but not set up: no vault, no state, no folders, so
// every command a dispatcher takes answers an error value and does nothing.
// The updater asks a closed port on this machine instead of the release host.
std::unique_ptr<App> registered_app() {
  auto ctx = build_context_on_big_stack(embedded_assets());
  if (!ctx) return nullptr;
  auto app = std::make_unique<App>(*ctx, std::make_unique<HeadlessWindowLayer>(), AppFolders{});
  auto updater = default_updater_settings(app->context());
  updater->release_base_url = "https://127.0.0.1:1/releases/";
  app->manage(updater);
  if (!register_plugins(*app)) return nullptr;
  return app;
}

TEST(CommandCatalogue, EntriesAreSortedAndNamesUnique) {
  std::set<std::string_view> plugins;
  for (const auto& entry : plugin_catalog()) {
    EXPECT_TRUE(plugins.insert(entry.name).second) << entry.name;
    EXPECT_TRUE(std::is_sorted(entry.commands.begin(), entry.commands.end())) << entry.name;
    EXPECT_EQ(std::adjacent_find(entry.commands.begin(), entry.commands.end()), entry.commands.end()) << entry.name;
  }
  EXPECT_EQ(plugins.size(), 49u);
}

TEST(CommandCatalogue, EachDispatcherTakesExactlyItsEntry) {
  auto app = registered_app();
  ASSERT_TRUE(app);
  // Every name of the catalogue, and a few that no plug-in has.
  std::set<std::string_view> names = {"", "Note_list", "note_list ", "bogus_command"};
  for (const auto& entry : plugin_catalog()) names.insert(entry.commands.begin(), entry.commands.end());
  const zuvo::desktop::Json args = zuvo::desktop::Json::object();
  ASSERT_EQ(app->plugins().size(), plugin_catalog().size());
  for (const auto& plugin : app->plugins()) {
    const PluginCatalogEntry* entry = find_plugin(plugin.name);
    ASSERT_NE(entry, nullptr) << plugin.name;
    if (!plugin.dispatch) {
      EXPECT_TRUE(entry->commands.empty()) << plugin.name;
      continue;
    }
    for (std::string_view name : names) {
      const bool own = std::binary_search(entry->commands.begin(), entry->commands.end(), name);
      CommandCall call{*app, plugin.name, std::string(name), args, "main", {}};
      EXPECT_EQ(plugin.dispatch(call).has_value(), own) << plugin.name << "|" << name;
    }
  }
}

}  // namespace
