// The command catalogue of every plug-in: the own plug-ins in registration
// order with their commands, and the framework plug-ins' commands that the
// access table names. A new plug-in's command names go here; the access
// table (access_table.h) builds the manifests from them, and
// tests/desktop/shell/access_table_test.cc shows the expected rows.
#pragma once

#include <string_view>
#include <vector>

namespace zuvo::desktop {

struct PluginCatalogEntry {
  std::string_view name;
  bool framework;
  std::vector<std::string_view> commands;  // sorted
};

// All 49 plug-ins in registration order.
const std::vector<PluginCatalogEntry>& plugin_catalog();
const PluginCatalogEntry* find_plugin(std::string_view name);

}  // namespace zuvo::desktop
