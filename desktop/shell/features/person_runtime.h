// The sync plug-in's person-account commands on the host
// (desktop/shell/features/person_runtime.cc); the sync dispatcher routes them here.
#pragma once

#include "desktop/host/app.h"

namespace zuvo::desktop {

CommandResult person_command(CommandCall& call);

}  // namespace zuvo::desktop
