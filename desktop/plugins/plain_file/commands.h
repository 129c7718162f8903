// The "plain-file" plug-in: the gate commands and the eight plain_file_*
// commands over the registry, and the hand-over of files named from outside
// (start-up arguments, a second launch, the open dialog;
// init_plain_file_handles).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/host/app.h"
#include "desktop/plugins/plain_file/registry.h"

namespace zuvo::desktop::plain_file {

// Registers the first of `candidates` that opens and announces it as
// "plain-file:opened" to the main window; the last error when none opens.
// An empty list succeeds without reading anything.
Result<void, PlainFileError> init_plain_file_handles(App& app, const std::vector<fs::path>& candidates);

// A "file:" URL naming a local file becomes that path; any other text is
// taken as a path.
fs::path path_from_input(const std::string& text);

}  // namespace zuvo::desktop::plain_file

namespace zuvo::desktop {
Dispatcher plain_file_dispatcher();
// The names of its commands (for the catalogue).
std::vector<std::string_view> plain_file_command_names();
SetupStep plain_file_setup();
}  // namespace zuvo::desktop
