// The per-user application folders, as every program of the system derives
// them: the desktop names its sockets after the roaming folder's text, and the
// browser host and the MCP bridge must hash the same text to find them.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zuvo {

// The application identifier's folder name, under each of the folders below.
inline constexpr std::string_view kAppFolderName = "quvant.desktop";

// "<$var>/quvant.desktop" (the application identifier's folder) when the variable holds an absolute path, else
// "<$HOME>/<home_relative>/quvant.desktop" when HOME does; none otherwise. An
// empty or relative value counts as unset. Joined by the path rule, so a value
// with or without its trailing "/" gives the same text.
std::optional<std::filesystem::path> app_folder_from(const char* var, const char* home_relative);

// The roaming folder ($XDG_DATA_HOME, default ~/.local/share) and the local
// one for logs and models ($XDG_STATE_HOME, default ~/.local/state).
std::optional<std::filesystem::path> roaming_app_folder();
std::optional<std::filesystem::path> local_app_folder();

}  // namespace zuvo
