// The "update" plug-in: settings, events and commands.
#include "desktop/services/updater_commands.h"

#include <atomic>
#include <chrono>
#include <system_error>

#include "desktop/host/command_table.h"
#include "desktop/runtime/files.h"

#ifndef ZUVO_RELEASE_BASE_URL
// build_updater appends the manifest file name to this address with nothing in between, so a build
// that defines its own value must keep the trailing slash.
#define ZUVO_RELEASE_BASE_URL "https://releases.zuvo.invalid/releases/"
#endif

namespace zuvo::desktop {
namespace fs = std::filesystem;

// These names go to the log; the command's caller gets update_error_text instead. The switch has
// no default label, so a compiler can warn about a kind added without a name. The final return
// covers a value outside the enumeration.
std::string_view update_failure_name(UpdateFailureKind kind) {
  switch (kind) {
    case UpdateFailureKind::Unreachable: return "Unreachable";
    case UpdateFailureKind::Verification: return "Verification";
    case UpdateFailureKind::Unsupported: return "Unsupported";
    case UpdateFailureKind::Install: return "Install";
    case UpdateFailureKind::Other: return "Other";
  }
  return "Other";
}

// Install and Other share one text, so a command's caller cannot tell a failed install from an
// unclassified failure. The logged name still can.
std::string_view update_error_text(UpdateFailureKind kind) {
  switch (kind) {
    case UpdateFailureKind::Unreachable: return "unreachable";
    case UpdateFailureKind::Verification: return "verification";
    case UpdateFailureKind::Unsupported: return "unsupported";
    case UpdateFailureKind::Install:
    case UpdateFailureKind::Other: return "other";
  }
  return "other";
}

// Only the public key and the signed-version rule are read from the configuration; the other
// settings keep the defaults of the struct. A member of the wrong type is ignored:
// "requireSignedVersion" given as the string "false" leaves the requirement on.
std::shared_ptr<UpdaterSettings> default_updater_settings(const AppContext& context) {
  auto settings = std::make_shared<UpdaterSettings>();
  settings->release_base_url = ZUVO_RELEASE_BASE_URL;
  // contains() is asked first because operator[] on a const Json must not be given an absent key.
  // The conditional yields a temporary either way, and the const reference keeps it alive until
  // the function returns.
  const Json& updater = context.config.plugin_settings.is_object() &&
                                context.config.plugin_settings.contains("updater")
                            ? context.config.plugin_settings["updater"]
                            : Json();
  if (updater.is_object()) {
    if (updater.contains("pubkey") && updater["pubkey"].is_string())
      settings->pubkey = updater["pubkey"].get<std::string>();
    if (updater.contains("requireSignedVersion") && updater["requireSignedVersion"].is_boolean())
      settings->require_signed_version = updater["requireSignedVersion"].get<bool>();
  }
  return settings;
}

// Every name other than "stable" and "beta", a misspelt one included, selects the nightly
// manifest.
std::string_view release_manifest_file(std::string_view channel) {
  if (channel == "stable") return "latest.json";
  if (channel == "beta") return "latest-beta.json";
  return "latest-nightly.json";
}

// The class decides the error text a command answers. Io counts as Install even when it came from
// writing the package during the download, and a body that is too long counts as Unreachable, not
// as Verification.
UpdateFailureKind classify_updater_error(const UpdaterError& error) {
  using K = UpdaterErrorKind;
  switch (error.kind) {
    case K::EmptyEndpoints:
    case K::UnsupportedArch:
    case K::UnsupportedOs:
    case K::InstallUnsupported: return UpdateFailureKind::Unsupported;
    case K::Io: return UpdateFailureKind::Install;
    case K::InvalidVersion:
    case K::ManifestJson:
    case K::SignatureMismatch:
    case K::SignatureBase64: return UpdateFailureKind::Verification;
    case K::ReleaseNotFound:
    case K::UrlParse:
    case K::Http:
    case K::Network:
    case K::BodyTooLarge: return UpdateFailureKind::Unreachable;
    case K::TargetNotFound:
    case K::SignatureNotUtf8:
    case K::TempDir:
    case K::InsecureTransport:
    case K::SignedVersionMismatch: return UpdateFailureKind::Other;
  }
  return UpdateFailureKind::Other;
}

// The error code is meaningful for Io alone, so for the other kinds the log gets "none" rather
// than a reading of an unset code.
std::optional<IoFailureKind> updater_io_kind(const UpdaterError& error) {
  if (error.kind != UpdaterErrorKind::Io) return std::nullopt;
  return io_failure_kind(error.io);
}

// The grouping differs from classify_updater_error: this one names a step for the log and does not
// affect the command's answer. Kinds without a case here, such as TempDir or
// SignedVersionMismatch, are logged as "install" whichever step returned them.
std::string_view install_failure_stage(UpdaterErrorKind kind) {
  using K = UpdaterErrorKind;
  switch (kind) {
    case K::Io: return "replace_bundle";
    case K::InvalidVersion:
    case K::ManifestJson:
    case K::SignatureMismatch:
    case K::SignatureBase64: return "verify";
    case K::ReleaseNotFound:
    case K::UrlParse:
    case K::Http:
    case K::Network:
    case K::BodyTooLarge: return "download";
    default: return "install";
  }
}

namespace {

std::string io_kind_text(std::optional<IoFailureKind> kind) {
  return kind ? std::string(io_failure_name(*kind)) : std::string("none");
}

}  // namespace

// One call both logs and builds the answer, so callers return its result without logging again. A
// SignatureMismatch from the download, for example, is logged with stage "verify", kind
// "Verification" and io_kind "none", and the command answers "verification". Byte count and time
// appear only when progress is given, as update_install does and update_check does not.
Json log_update_step_failure(std::string_view stage, const UpdaterError& error,
                             std::optional<UpdateStepProgress> progress) {
  UpdateFailureKind kind = classify_updater_error(error);
  std::vector<LogField> fields = {{"event", "update_step_failed"},
                                  {"stage", stage},
                                  {"kind", update_failure_name(kind)},
                                  {"io_kind", io_kind_text(updater_io_kind(error))},
                                  {"error", updater_error_name(error.kind)}};
  if (!error.detail.empty()) fields.emplace_back("detail", error.detail);
  if (progress) {
    fields.emplace_back("bytes", progress->bytes);
    fields.emplace_back("elapsed_ms", progress->elapsed_ms);
  }
  log_event(LogLevel::Warn, kUpdateTarget, "", std::move(fields));
  return Json(std::string(update_error_text(kind)));
}

// For failures before any updater step has run, when there is no UpdaterError to describe; the
// stage is therefore fixed to "config".
Json log_update_config_failure(UpdateFailureKind kind, std::optional<IoFailureKind> io_kind) {
  log_event(LogLevel::Warn, kUpdateTarget, "",
            {{"event", "update_step_failed"}, {"stage", "config"}, {"kind", update_failure_name(kind)},
             {"io_kind", io_kind_text(io_kind)}});
  return Json(std::string(update_error_text(kind)));
}

// Reading the preference creates the folder too, since both preference commands come through here.
// Either failure has been logged by the time it is returned; only a failed creation carries an I/O
// kind.
Result<fs::path, Json> update_prefs_path(App& app) {
  if (!app.folders().app_data)
    return std::unexpected(log_update_config_failure(UpdateFailureKind::Other, std::nullopt));
  if (auto made = create_private_folders(*app.folders().app_data); !made)
    return std::unexpected(log_update_config_failure(UpdateFailureKind::Other, io_failure_kind(made.error())));
  return *app.folders().app_data / "update-prefs.json";
}

// No failure is reported from here: automatic checks stay on unless the file holds a readable
// false. The text is checked for UTF-8 before it is parsed.
bool read_auto_check(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text || !is_valid_utf8(*text)) return true;
  return read_bool_member(*text, "auto_check").value_or(true);
}

// The member name must match the one read_auto_check looks for, or a stored false would read back
// as true.
std::string update_prefs_text(bool enabled) { return Json{{"auto_check", enabled}}.dump(2); }

Result<void, std::error_code> write_auto_check(const fs::path& path, bool enabled) {
  return write_file_atomic_local(path, update_prefs_text(enabled));
}

// Builds a new updater for each command from the managed settings, falling back to the defaults
// when update_setup has registered none. The download timeout is not a setting, so it keeps the
// default of UpdaterConfig. Errors are already logged and ready to return as the command's answer.
Result<Updater, Json> build_updater(App& app) {
  auto settings = app.state<UpdaterSettings>();
  if (!settings) settings = default_updater_settings(app.context());
  UpdaterConfig config;
  config.endpoint = settings->release_base_url + std::string(release_manifest_file(kChannel));
  config.pubkey = settings->pubkey;
  config.require_signed_version = settings->require_signed_version;
  config.current_version = settings->current_version;
  config.ca_file = settings->ca_file;
  config.max_package_bytes = settings->max_package_bytes;
  config.installer = settings->installer;
  auto updater = Updater::build(std::move(config));
  if (updater) return std::move(*updater);
  // An address that does not parse answers "other"; every other refusal by build() answers
  // "unsupported". The updater's own error kind and detail are not part of the logged event.
  if (updater.error().kind == UpdaterErrorKind::UrlParse)
    return std::unexpected(log_update_config_failure(UpdateFailureKind::Other, std::nullopt));
  return std::unexpected(log_update_config_failure(UpdateFailureKind::Unsupported, std::nullopt));
}

// "notes" is present, as null if need be, whenever an update is available; an up-to-date answer
// has "kind" alone.
Json update_check_result_json(const std::optional<OfferedUpdate>& offered) {
  Json out = Json::object();
  if (!offered) {
    out["kind"] = "up_to_date";
    return out;
  }
  out["kind"] = "available";
  out["version"] = offered->version;
  out["notes"] = offered->notes ? Json(*offered->notes) : Json(nullptr);
  return out;
}

// A total of 5,000,000 bytes gives 50,000, raised to 65,536; 104,857,600 gives 1,048,576
// unchanged; 536,870,912 gives 5,368,709, lowered to 4,194,304.
std::uint64_t update_progress_step(std::optional<std::uint64_t> total) {
  if (!total) return 262144;
  std::uint64_t step = *total / 100;
  if (step <= 65536) return 65536;
  return step > 4194304 ? 4194304 : step;
}

Json update_progress_downloading(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  Json out = Json::object();
  out["phase"] = "downloading";
  out["downloaded"] = downloaded;
  out["total"] = total ? Json(*total) : Json(nullptr);
  return out;
}

Json update_progress_phase(std::string_view phase) {
  Json out = Json::object();
  out["phase"] = std::string(phase);
  return out;
}

// An event is due once a full step has arrived since the last one, or when the total is reached,
// so the final state is reported even if the last piece is shorter than a step. With a total of
// 1,000,000 and chunks of 16,384 bytes, the first event comes with the fourth chunk, at 65,536.
// The subtraction cannot wrap, because last_event_ is an earlier value of downloaded_.
std::optional<Json> UpdateProgressThrottle::on_chunk(std::uint64_t length, std::optional<std::uint64_t> total) {
  downloaded_ += length;
  bool reached_total = total && downloaded_ >= *total;
  if (!reached_total && downloaded_ - last_event_ < update_progress_step(total)) return std::nullopt;
  last_event_ = downloaded_;
  return update_progress_downloading(downloaded_, total);
}

namespace {

// True while an install runs. It is shared by the whole process, so two windows cannot install at
// the same time.
std::atomic<bool> update_install_claim{false};

// Frees the claim on every way out of the install that does not end the process.
struct InstallClaimGuard {
  ~InstallClaimGuard() { update_install_claim.store(false); }
};

// A negative difference becomes 0, since converting it to unsigned would give a huge number.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto d = std::chrono::steady_clock::now() - since;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Finding no newer release is a success with its own answer, not an error. Nothing is kept for a
// later install, and the install claim is not involved.
CommandResult update_check(App& app) {
  auto updater = build_updater(app);
  if (!updater) return std::unexpected(updater.error());
  auto offered = updater->check();
  if (!offered) return std::unexpected(log_update_step_failure("check", offered.error()));
  if (!*offered) {
    log_event(LogLevel::Info, kUpdateTarget, "", {{"event", "update_check_outcome"}, {"outcome", "up_to_date"}});
  } else {
    log_event(LogLevel::Info, kUpdateTarget, "",
              {{"event", "update_check_outcome"}, {"outcome", "available"}, {"offered", (*offered)->version}});
  }
  return update_check_result_json(*offered);
}

// Runs claim, build, check, download and install in that order, and returns at the first failure.
// The page sees "downloading" events, then "verifying" once the body is complete, then
// "installing" after the signature has been accepted.
CommandResult update_install(App& app) {
  bool expected = false;
  // Test and set are one atomic step; a separate load and store would let two calls both find the
  // claim free.
  if (!update_install_claim.compare_exchange_strong(expected, true)) {
    log_event(LogLevel::Warn, kUpdateTarget, "",
              {{"event", "update_install_refused"}, {"reason", "in_flight"}, {"stage", "claim"}});
    return std::unexpected(Json("other"));
  }
  // Created only after the claim is won. Placed earlier, its destructor would free the claim of
  // the running install when a second call is refused.
  InstallClaimGuard guard;
  auto updater = build_updater(app);
  if (!updater) return std::unexpected(updater.error());
  // What no installer can take is not worth a download, nor even a check.
  if (!updater->can_install())
    return std::unexpected(log_update_step_failure(
        "install", UpdaterError{UpdaterErrorKind::InstallUnsupported, "no installer on this platform", {}},
        UpdateStepProgress{}));
  // The manifest is fetched again rather than taken from the last update_check, so the release may
  // have changed since the user saw it, or may no longer be offered.
  auto offered = updater->check();
  if (!offered) return std::unexpected(log_update_step_failure("check", offered.error()));
  if (!*offered) {
    log_event(LogLevel::Warn, kUpdateTarget, "", {{"event", "update_offer_gone"}, {"stage", "check"}});
    return std::unexpected(Json("other"));
  }
  // Refers into `offered`, which must therefore stay alive and unchanged until the last log line.
  const OfferedUpdate& update = **offered;
  log_event(LogLevel::Info, kUpdateTarget, "", {{"event", "update_install_started"}, {"offered", update.version}});
  const auto started = std::chrono::steady_clock::now();
  UpdateProgressThrottle throttle;
  auto on_chunk = [&](std::uint64_t length, std::optional<std::uint64_t> total) {
    if (auto event = throttle.on_chunk(length, total)) app.emit("update:progress", *event);
  };
  auto on_finished = [&] { app.emit("update:progress", update_progress_phase("verifying")); };
  // Evaluated when a failure is logged, so it gives the bytes and time reached by then. An install
  // failure after a complete download reports the whole body.
  auto progress = [&] { return UpdateStepProgress{throttle.downloaded(), elapsed_ms(started)}; };
  auto package = updater->download(update, on_chunk, on_finished);
  if (!package)
    return std::unexpected(
        log_update_step_failure(install_failure_stage(package.error().kind), package.error(), progress()));
  // The size is taken now because the package is moved into install() below.
  const std::uint64_t bytes = package->size();
  app.emit("update:progress", update_progress_phase("installing"));
  auto installed = updater->install(std::move(*package));
  if (!installed)
    return std::unexpected(
        log_update_step_failure(install_failure_stage(installed.error().kind), installed.error(), progress()));
  log_event(LogLevel::Info, kUpdateTarget, "",
            {{"event", "update_installed"}, {"bytes", bytes}, {"elapsed_ms", elapsed_ms(started)}});
  log_event(LogLevel::Info, kUpdateTarget, "", {{"event", "update_restarting"}, {"offered", update.version}});
  // Quitting comes last, after both success events are logged. The function still returns
  // normally, which also frees the claim.
  app.windows().quit();
  return Json(nullptr);
}

CommandResult check_command(CommandCall& call) { return update_check(call.app); }

CommandResult install_command(CommandCall& call) { return update_install(call.app); }

CommandResult get_auto_check(CommandCall& call) {
  auto path = update_prefs_path(call.app);
  if (!path) return std::unexpected(path.error());
  return Json(read_auto_check(*path));
}

CommandResult set_auto_check(CommandCall& call) {
  // The argument is read before the path is resolved, so a bad call creates no folder.
  bool enabled = TRY(arg_bool(call, "enabled"));
  auto path = update_prefs_path(call.app);
  if (!path) return std::unexpected(path.error());
  if (auto w = write_auto_check(*path, enabled); !w)
    return std::unexpected(log_update_config_failure(UpdateFailureKind::Other, io_failure_kind(w.error())));
  return Json(nullptr);
}

constexpr CommandEntry<CallHandler> kCommands[] = {
    {"update_check", check_command},
    {"update_get_auto_check", get_auto_check},
    {"update_install", install_command},
    {"update_set_auto_check", set_auto_check},
};

}  // namespace

// Registers the settings that build_updater looks up at each command. No updater is built here, so
// a bad address or key surfaces at the first check or install and does not stop the program from
// starting.
Result<void, std::string> update_setup(App& app) {
  app.manage(default_updater_settings(app.context()));
  return {};
}

CallTable update_commands() { return kCommands; }

}  // namespace zuvo::desktop
