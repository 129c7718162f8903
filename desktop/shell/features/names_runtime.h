// Who is who in a shared vault, on the host: the "member-names" and
// "device-binding" plug-ins, and the sync plug-in's identity resolution and
// roster listing (desktop/shell/features/names_runtime.cc).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "desktop/host/app.h"

namespace zuvo::desktop {

// `resolve_identity` and `sync_list_roster`; none for any other name.
std::optional<CommandResult> names_sync_command(CommandCall& call);
std::vector<std::string_view> names_sync_command_names();

}  // namespace zuvo::desktop
