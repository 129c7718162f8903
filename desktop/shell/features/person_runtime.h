// The sync plug-in's person-account commands on the host
// (desktop/shell/features/person_runtime.cc); the sync dispatcher routes them here.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "desktop/host/app.h"

namespace zuvo::desktop {

// None when the command is not one of these.
std::optional<CommandResult> person_command(CommandCall& call);
std::vector<std::string_view> person_command_names();

}  // namespace zuvo::desktop
