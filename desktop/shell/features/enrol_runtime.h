// The sync plug-in's enrolment, device and pairing commands on the host
// (desktop/shell/features/enrol_runtime.cc); the sync dispatcher routes them here.
#pragma once

#include <cstdint>
#include <string_view>

#include "desktop/host/app.h"

namespace zuvo::desktop {

CommandResult enrol_command(CommandCall& call);
// The body of "sync_decode_join_qr" at a given clock (whole seconds).
CommandResult decode_join_qr(std::string_view scanned, uint64_t now_secs);

}  // namespace zuvo::desktop
