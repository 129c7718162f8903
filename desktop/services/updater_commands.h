// The "update" plug-in: its settings, the stored auto-check preference, the
// failure classes and their log events, progress events, and the commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/host/app.h"
#include "desktop/host/command_table.h"
#include "desktop/runtime/logging.h"
#include "desktop/services/updater.h"

namespace zuvo::desktop {

inline constexpr std::string_view kUpdateTarget = "zuvo_desktop_lib::plugins::update";

// The class of a failed updater step; the command error is its text.
enum class UpdateFailureKind { Unreachable, Verification, Unsupported, Install, Other };
std::string_view update_failure_name(UpdateFailureKind kind);
// "unreachable", "verification", "unsupported" or "other".
std::string_view update_error_text(UpdateFailureKind kind);

// Managed state: what the updater is built from. The defaults are settings
// of the build; tests point them at their own server and trust anchor.
struct UpdaterSettings {
  std::string release_base_url;  // HTTPS, path ending in "/releases/"
  std::string pubkey;            // Base64 of a minisign public-key text
  bool require_signed_version = true;
  std::optional<std::filesystem::path> ca_file;
  std::string current_version{kVersionText};
  std::uint64_t max_package_bytes = kMaxUpdatePackageBytes;
  PackageInstaller installer;  // none on this platform
};
std::shared_ptr<UpdaterSettings> default_updater_settings(const AppContext& context);
// The manifest file of the build's channel.
std::string_view release_manifest_file(std::string_view channel);

UpdateFailureKind classify_updater_error(const UpdaterError& error);
std::optional<IoFailureKind> updater_io_kind(const UpdaterError& error);
// Stage of a failure during download, verification or install.
std::string_view install_failure_stage(UpdaterErrorKind kind);

struct UpdateStepProgress {
  std::uint64_t bytes = 0;
  std::uint64_t elapsed_ms = 0;
};
// Logs "update_step_failed" and answers the command error.
Json log_update_step_failure(std::string_view stage, const UpdaterError& error,
                             std::optional<UpdateStepProgress> progress = std::nullopt);
Json log_update_config_failure(UpdateFailureKind kind, std::optional<IoFailureKind> io_kind);

// "update-prefs.json" in the application folder, which is created first.
Result<std::filesystem::path, Json> update_prefs_path(App& app);
// A missing, unreadable or malformed file reads as true.
bool read_auto_check(const std::filesystem::path& path);
Result<void, std::error_code> write_auto_check(const std::filesystem::path& path, bool enabled);
std::string update_prefs_text(bool enabled);

Result<Updater, Json> build_updater(App& app);

Json update_check_result_json(const std::optional<OfferedUpdate>& offered);

// Progress events. The step between "downloading" events is total/100,
// kept within 64 KiB..4 MiB, or 256 KiB without a total.
std::uint64_t update_progress_step(std::optional<std::uint64_t> total);
Json update_progress_downloading(std::uint64_t downloaded, std::optional<std::uint64_t> total);
Json update_progress_phase(std::string_view phase);  // "verifying" or "installing"
class UpdateProgressThrottle {
 public:
  // The event to emit for this chunk, if one is due.
  std::optional<Json> on_chunk(std::uint64_t length, std::optional<std::uint64_t> total);
  std::uint64_t downloaded() const { return downloaded_; }

 private:
  std::uint64_t downloaded_ = 0;
  std::uint64_t last_event_ = 0;
};

// The "update" plug-in: its set-up step and commands.
Result<void, std::string> update_setup(App& app);
CallTable update_commands();

}  // namespace zuvo::desktop
