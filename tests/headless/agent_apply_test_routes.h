// Driver lines of test builds that stand in for the agent's apply and undo
// commands until the agent plug-in routes them: a run opened with given
// proposals and scope, then the apply and undo bodies over the active vault.
#pragma once

#include <optional>

#include "desktop/host/app.h"

namespace zuvo::desktop {

// {"driver":"agent_run_open","runId","scope":[ids],"edits":[..],"newNotes":[..],"settings":[..]}
// {"driver":"agent_apply", the command's arguments}   {"ok": outcome} or {"error": record}
// {"driver":"agent_undo","runId"}
// None when `in` is not one of these (or the build has no test hooks).
std::optional<Json> agent_apply_test_route(App& app, const Json& in);

}  // namespace zuvo::desktop
