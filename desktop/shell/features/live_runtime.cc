// The live session registry of the process, made empty at start-up.
#include "core/plugins/live/registry.h"
#include "desktop/shell/setup_slots.h"

namespace zuvo::desktop {

void register_live_sessions(App& app) { app.manage(std::make_shared<live::LiveRegistry>()); }

}  // namespace zuvo::desktop
