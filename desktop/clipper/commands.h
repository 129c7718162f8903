// The "clipper-pairing" plug-in: the pairing decisions and views, the
// completion of pending clip and pairing dispatches, and the install
// switch. Its set-up step adds the registries and opens the listener when
// the switch is on.
#pragma once

#include "desktop/host/app.h"

namespace zuvo::desktop {

Dispatcher clipper_pairing_dispatcher();
// The names of its commands (for the catalogue).
std::vector<std::string_view> clipper_pairing_command_names();
SetupStep clipper_pairing_setup();

// The post-unlock hand-over of a vault's stored list (the pairing registry
// then mirrors that vault).
void load_pairing_registry(App& app, const nlohmann::json& paired_extensions);

}  // namespace zuvo::desktop
