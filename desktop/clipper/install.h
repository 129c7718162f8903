// The clipper install switch and status. Turning the switch on writes the
// native-messaging host manifest "quvant.clipper.json" into the manifest
// folder of every browser that has a profile folder here, naming
// zuvo_clipper_host beside this program and only the clipper extension's
// id; turning it off removes them. The listener follows the switch.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/json/json.h"
#include "protocol/result.h"

namespace zuvo::desktop {

inline constexpr std::string_view kClipperHostId = "quvant.clipper";
inline constexpr std::string_view kClipperInstallFile = "clipper-install.json";

enum class BrowserKind : uint8_t { Firefox, Chrome, Edge };
const char* browser_name(BrowserKind kind);

struct BrowserCandidate {
  BrowserKind kind;
  std::filesystem::path profile;    // the browser's own folder; no manifest without it
  std::filesystem::path manifests;  // where it looks for host manifests
};
// Firefox, Chrome, Chromium (reported as chrome), Edge, below `home`; none
// without an absolute home folder.
std::vector<BrowserCandidate> browser_candidates(const std::filesystem::path& home);

struct InstallStatus {
  bool enabled = false;
  std::optional<std::string> host_path;
  std::vector<std::string> installed_browsers;
};
Json install_status_json(const InstallStatus& status);

enum class InstallError : uint8_t { AppDataUnavailable, WriteFailed };
Json install_error_json(InstallError e);

// The manifest text for one browser; `host` is the clipper host's path.
std::string host_manifest(BrowserKind kind, const std::string& host);
// zuvo_clipper_host beside the running program.
std::optional<std::string> clipper_host_path();

// The switch as stored in "clipper-install.json" under `app_data`; off when
// the file is missing or does not read.
bool read_clipper_install_flag(const std::filesystem::path& app_data);
InstallStatus clipper_install_status(const std::filesystem::path& app_data, const std::filesystem::path& home);
// Writes the flag, then the manifests (on) or removes them (off).
Result<InstallStatus, InstallError> clipper_install_set_enabled(const std::filesystem::path& app_data,
                                                                const std::filesystem::path& home, bool enabled);

}  // namespace zuvo::desktop
