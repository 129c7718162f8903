// Driver lines of test builds that stand in for the agent's commands, which
// come later: they write the active vault's chats, agent memory and
// personality with the stores' own codecs, read them back opened, and open a
// note as a live session so a test can watch remote changes arrive.
#pragma once

#include <optional>

#include "desktop/host/app.h"

namespace zuvo::desktop {

// None when `in` is not one of these driver lines (or the build has no
// test hooks).
std::optional<Json> ai_test_route(App& app, const Json& in);

}  // namespace zuvo::desktop
