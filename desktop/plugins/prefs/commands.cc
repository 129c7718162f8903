// The two view manifest commands: arguments, the blocking job, the log
// event of a failure and the error record.
#include "desktop/plugins/prefs/commands.h"

#include "core/task.h"
#include "desktop/host/command_table.h"
#include "desktop/plugins/prefs/export.h"
#include "desktop/plugins/prefs/import.h"
#include "desktop/runtime/core_loop.h"
#include "desktop/runtime/logging.h"
#include "protocol/saved_view_interface.h"

namespace zuvo::desktop::prefs_manifest {
namespace {

// Log target of the import's failure events. The reader in import.cc logs nothing itself, so an
// import failure is recorded here and nowhere else in that path.
constexpr std::string_view kImportTarget = "zuvo_desktop_lib::plugins::prefs::import";
constexpr std::string_view kExportTarget = "zuvo_desktop_lib::plugins::prefs::export";

// Two layers of failure come back from the job. An empty `joined` means the job gave no result and
// becomes JoinFailure without a log event; an error inside it is the reader's own and is logged
// first.
std::optional<CommandResult> read_command(CommandCall& call) {
  auto path = arg_string(call, "targetPath");
  if (!path) return CommandResult(std::unexpected(std::move(path.error())));
  auto job = [p = std::filesystem::path(*path)] { return read_view_manifest_file(p); };
  // The job goes in as a parameter, not a capture: a parameter is moved into the coroutine frame
  // and lives as long as the coroutine, while a capture lives in the closure object.
  auto joined = run_to_end([](auto j) -> asio::awaitable<Joined<Result<SavedView, ViewManifestReadError>>> {
    co_return co_await run_blocking(std::move(j));
  }(std::move(job)));
  if (!joined) {
    ViewManifestReadError e;
    e.kind = ViewManifestReadError::Kind::JoinFailure;
    return CommandResult(std::unexpected(view_manifest_read_error_json(e)));
  }
  if (!*joined) {
    // The log tells only unreadable from invalid. The exact reason, such as an unknown member's
    // name, goes to the caller in the error record.
    const bool unreadable = joined->error().kind == ViewManifestReadError::Kind::Unreadable;
    log_event(LogLevel::Warn, kImportTarget, "",
              {{"event", "view_manifest_read_failed"}, {"error_kind", unreadable ? "unreadable" : "invalid"}});
    return CommandResult(std::unexpected(view_manifest_read_error_json(joined->error())));
  }
  return CommandResult(Json::parse(saved_view_interface_json(**joined)));
}

// Arguments are checked in the order view, targetPath, overwrite, and the first bad one decides
// the error. Nothing is written before all three hold.
std::optional<CommandResult> export_command(CommandCall& call) {
  const Json* raw = call.args.is_object() && call.args.contains("view") ? &call.args["view"] : nullptr;
  if (!raw) return CommandResult(std::unexpected(invalid_args(call, "view", "missing required key view")));
  // Dumping and parsing again carries the value into plain nlohmann::json, which sorts object
  // members by name, so the order the caller sent is not kept.
  auto view = deserialize_saved_view_interface(nlohmann::json::parse(raw->dump()));
  if (!view) return CommandResult(std::unexpected(invalid_args(call, "view", view.error())));
  auto path = arg_string(call, "targetPath");
  if (!path) return CommandResult(std::unexpected(std::move(path.error())));
  auto overwrite = arg_bool(call, "overwrite");
  if (!overwrite) return CommandResult(std::unexpected(std::move(overwrite.error())));
  // The job owns copies of all it needs, and the protected roots are worked out here, before it
  // starts. It therefore holds no reference to `call`.
  auto job = [p = std::filesystem::path(*path), v = std::move(*view), o = *overwrite,
              roots = export_protected_roots(call.app)] { return write_view_manifest(p, v, o, roots); };
  auto joined = run_to_end([](auto j) -> asio::awaitable<Joined<Result<void, ViewManifestExportError>>> {
    co_return co_await run_blocking(std::move(j));
  }(std::move(job)));
  if (!joined) return CommandResult(std::unexpected(view_manifest_export_error_json({ViewManifestExportError::Kind::JoinFailure})));
  // A refused destination leaves two events: write_view_manifest logs the verdict with its stage,
  // then this one adds "invalid_destination".
  if (!*joined) {
    log_event(LogLevel::Error, kExportTarget, "",
              {{"event", "view_manifest_export_failed"},
               {"error_kind", view_manifest_export_event_kind(joined->error().kind)}});
    return CommandResult(std::unexpected(view_manifest_export_error_json(joined->error())));
  }
  return CommandResult(Json(nullptr));
}

using Handler = std::optional<CommandResult> (*)(CommandCall&);

// The one list behind the three functions below. A command added here is recognised, listed and
// dispatched together.
constexpr CommandEntry<Handler> kCommands[] = {
    {"export_view_manifest", export_command},
    {"read_view_manifest", read_command},
};

}  // namespace

bool view_manifest_handles(std::string_view command) { return table_has(kCommands, command); }

std::vector<std::string_view> view_manifest_command_names() { return command_names(kCommands); }

std::optional<CommandResult> view_manifest_dispatch(CommandCall& call) { return run_from_table(kCommands, call); }

}  // namespace zuvo::desktop::prefs_manifest
