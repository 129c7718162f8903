// The clipper install switch: native-messaging manifests and their status.
#include "desktop/clipper/install.h"

#include <unistd.h>

#include <system_error>

#include "desktop/runtime/files.h"
#include "desktop/runtime/logging.h"

#ifndef ZUVO_CLIPPER_CHROME_EXTENSION_ID
#error "the clipper extension ids are build settings (desktop/CMakeLists.txt)"
#endif

namespace zuvo::desktop {
namespace fs = std::filesystem;

namespace {
// Keeps the clipper switch in a small flag file and mirrors it into native-messaging manifests for
// the browsers found below the home folder. clipper_install_set_enabled writes the flag first,
// then walks the fixed candidate list to write or remove manifests, and ends by returning
// clipper_install_status. That status is read back from disk at each call, the flag from its file
// and the browsers from the manifests present, so nothing is cached between calls.
constexpr std::string_view kTarget = "zuvo_desktop_lib::clipper_install";
}

const char* browser_name(BrowserKind kind) {
  switch (kind) {
    case BrowserKind::Firefox: return "firefox";
    case BrowserKind::Chrome: return "chrome";
    case BrowserKind::Edge: return "edge";
  }
  return "chrome";
}

std::vector<BrowserCandidate> browser_candidates(const fs::path& home) {
  // The paths are built by appending to home, so a relative one would depend on the working
  // directory. The empty list makes the callers' loops do nothing.
  if (home.empty() || home.is_relative()) return {};
  const fs::path config = home / ".config";
  // Chrome and Chromium must stay next to each other: clipper_install_status drops a repeated name
  // by comparing it with the last one pushed.
  return {
      {BrowserKind::Firefox, home / ".mozilla", home / ".mozilla" / "native-messaging-hosts"},
      {BrowserKind::Chrome, config / "google-chrome", config / "google-chrome" / "NativeMessagingHosts"},
      {BrowserKind::Chrome, config / "chromium", config / "chromium" / "NativeMessagingHosts"},
      {BrowserKind::Edge, config / "microsoft-edge", config / "microsoft-edge" / "NativeMessagingHosts"},
  };
}

Json install_status_json(const InstallStatus& s) {
  Json j = Json::object();
  j["enabled"] = s.enabled;
  j["host_path"] = s.host_path ? Json(*s.host_path) : Json(nullptr);
  j["installed_browsers"] = s.installed_browsers;
  return j;
}

Json install_error_json(InstallError e) {
  return Json{{"kind", e == InstallError::AppDataUnavailable ? "AppDataUnavailable" : "WriteFailed"}};
}

std::string host_manifest(BrowserKind kind, const std::string& host) {
  Json m = Json::object();
  // Browsers look the host up by this name, and the manifest's file name is built from the same
  // constant, so the two must change together.
  m["name"] = kClipperHostId;
  m["description"] = "Zuvo web clipper";
  m["path"] = host;
  m["type"] = "stdio";
  // Only the clipper extension, never a wildcard.
  if (kind == BrowserKind::Firefox)
    m["allowed_extensions"] = Json::array({ZUVO_CLIPPER_FIREFOX_EXTENSION_ID});
  else
    m["allowed_origins"] = Json::array({std::string("chrome-extension://") + ZUVO_CLIPPER_CHROME_EXTENSION_ID + "/"});
  return json_text(m);
}

namespace {

std::optional<fs::path> own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  fs::path canonical = fs::canonical(exe, ec);
  // Resolving fails when the running binary was deleted, as Linux then adds " (deleted)" to the
  // link's target; the unresolved target is returned instead.
  return ec ? exe : canonical;
}

}  // namespace

std::optional<std::string> clipper_host_path() {
  auto exe = own_executable();
  if (!exe) return std::nullopt;
  return (exe->parent_path() / "zuvo_clipper_host").string();
}

bool read_clipper_install_flag(const fs::path& app_data) {
  // This name must equal kClipperInstallFile, which the setter writes, or the switch would read as
  // off.
  auto text = read_file_text(app_data / "clipper-install.json");
  if (!text || !is_valid_utf8(*text)) return false;
  return read_enabled_flag(*text).value_or(false);
}

InstallStatus clipper_install_status(const fs::path& app_data, const fs::path& home) {
  InstallStatus s;
  for (const auto& c : browser_candidates(home)) {
    std::error_code ec;
    if (!fs::exists(c.manifests / (std::string(kClipperHostId) + ".json"), ec)) continue;
    // Chrome and Chromium both read as "chrome": once is enough.
    if (s.installed_browsers.empty() || s.installed_browsers.back() != browser_name(c.kind))
      s.installed_browsers.push_back(browser_name(c.kind));
  }
  s.enabled = read_clipper_install_flag(app_data);
  if (auto exe = own_executable(); exe && is_valid_utf8(exe->string())) s.host_path = exe->string();
  return s;
}

// Nothing is rolled back: when a manifest fails, the flag and the manifests already written stay,
// and a repeated call goes through the same steps again.
Result<InstallStatus, InstallError> clipper_install_set_enabled(const fs::path& app_data, const fs::path& home,
                                                                bool enabled) {
  auto failed = [](const std::error_code& ec) {
    log_event(LogLevel::Error, kTarget, "",
              {{"stage", "clipper_install_set_enabled"},
               {"outcome", "write_failed"},
               {"io_failure_kind", std::string(io_failure_name(io_failure_kind(ec)))}});
    return std::unexpected(InstallError::WriteFailed);
  };
  if (auto made = create_private_folders(app_data); !made) return failed(made.error());
  if (auto w = write_file_atomic_local(app_data / kClipperInstallFile, enabled ? R"({"enabled":true})" : R"({"enabled":false})");
      !w)
    return failed(w.error());
  const auto host = clipper_host_path();
  for (const auto& c : browser_candidates(home)) {
    const fs::path manifest = c.manifests / (std::string(kClipperHostId) + ".json");
    std::error_code ec;
    if (!enabled) {
      // An absent file is no error here, and a failed removal does not stop the loop; a manifest
      // left behind still shows in the returned installed_browsers.
      fs::remove(manifest, ec);
      continue;
    }
    // Without a host path every browser is skipped, yet the call succeeds and the flag stays on.
    if (!host || !fs::is_directory(c.profile, ec)) continue;
    fs::create_directories(c.manifests, ec);
    if (ec) return failed(ec);
    if (auto w = write_file_atomic_local(manifest, host_manifest(c.kind, *host)); !w) return failed(w.error());
  }
  log_event(LogLevel::Debug, kTarget, "",
            {{"stage", "clipper_install_set_enabled"}, {"outcome", enabled ? "enabled" : "disabled"}});
  return clipper_install_status(app_data, home);
}

}  // namespace zuvo::desktop
