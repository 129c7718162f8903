// Voice notes and meetings on the host: the states "voice" and "meeting",
// their commands (in the "attachments" plug-in), the clip importers, the
// import of a recording into the vault it was started in, and the lock hook
// that discards whatever is recording.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "desktop/host/app.h"

namespace zuvo::desktop {

// The six recording commands (their names: recording_command_names,
// desktop/shell/core_runtime.h); none for another command.
std::optional<CommandResult> recording_command(CommandCall& call);

void voice_on_lock(App& app);
void meeting_on_lock(App& app);

}  // namespace zuvo::desktop
