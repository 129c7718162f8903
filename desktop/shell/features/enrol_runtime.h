// The sync plug-in's enrolment, device and pairing commands on the host
// (desktop/shell/features/enrol_runtime.cc); the sync dispatcher routes them here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/host/app.h"

namespace zuvo::desktop {

// None when the command is not one of these.
std::optional<CommandResult> enrol_command(CommandCall& call);
std::vector<std::string_view> enrol_command_names();
// The body of "sync_decode_join_qr" at a given clock (whole seconds).
CommandResult decode_join_qr(std::string_view scanned, uint64_t now_secs);

}  // namespace zuvo::desktop
