// The command catalogue of every plug-in: the own plug-ins in registration
// order with their commands, and the framework plug-ins' commands that the
// access table names.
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
