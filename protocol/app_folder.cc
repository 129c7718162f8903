// The per-user application folders.
#include "protocol/app_folder.h"

#include <cstdlib>

namespace zuvo {

// Turns environment variables into a folder path, trying the caller's variable before HOME; it
// does not create the folder or check that it exists.
std::optional<std::filesystem::path> app_folder_from(const char* var, const char* home_relative) {
  const char* v = std::getenv(var);
  if (v && *v == '/') return std::filesystem::path(v) / kAppFolderName;
  const char* home = std::getenv("HOME");
  // home_relative must not begin with "/", since joining an absolute path would discard HOME.
  if (home && *home == '/') return std::filesystem::path(home) / home_relative / kAppFolderName;
  return std::nullopt;
}

std::optional<std::filesystem::path> roaming_app_folder() { return app_folder_from("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> local_app_folder() { return app_folder_from("XDG_STATE_HOME", ".local/state"); }

}  // namespace zuvo
