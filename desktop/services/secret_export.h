// The "secret-export" plug-in: save_secret_text writes a secret to a file the
// user chose outside the program's own folders (data, configuration, logs);
// clipboard_clear_if_matches empties the clipboard only while it still holds
// that secret.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "desktop/host/app.h"

namespace zuvo::desktop {

// The folders a user-chosen file may never be written into; unresolved
// ones are absent entries, so a check against them refuses.
std::vector<std::optional<std::filesystem::path>> protected_folders(App& app);

Dispatcher secret_export_dispatcher();
// The names of its commands (for the catalogue).
std::vector<std::string_view> secret_export_command_names();

}  // namespace zuvo::desktop
