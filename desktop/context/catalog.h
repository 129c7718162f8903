// The command catalogue of every plug-in: the own plug-ins in registration
// order with their commands, and the framework plug-ins' commands that the
// access table names. A plug-in's command names stand once, in its command
// table (core/command_table.h) beside the handlers; desktop/shell/catalog.cc
// puts the catalogue together from those tables. The access table
// (access_table.h) builds the manifests from it, and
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
