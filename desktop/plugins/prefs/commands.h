// The view manifest commands of "prefs" on the host: "export_view_manifest"
// writes one saved view to a file outside the application's folders, and
// "read_view_manifest" reads one back strictly. Neither needs a vault. The
// shell's prefs_runtime.cc dispatches them ahead of the core preferences.
#pragma once

#include <optional>

#include "desktop/host/app.h"

namespace zuvo::desktop::prefs_manifest {

bool view_manifest_handles(std::string_view command);
// The names of its commands (for the catalogue).
std::vector<std::string_view> view_manifest_command_names();
// Answers the two commands; nullopt for every other name.
std::optional<CommandResult> view_manifest_dispatch(CommandCall& call);

}  // namespace zuvo::desktop::prefs_manifest
