// The "secret-export" plug-in: secret files and the clipboard clear.
#include "desktop/services/secret_export.h"

#include "core/command_args.h"
#include "core/destination_guard.h"
#include "core/task.h"
#include "desktop/host/command_table.h"
#include "desktop/runtime/core_loop.h"
#include "desktop/runtime/logging.h"
#include "format/vault_io.h"

namespace zuvo::desktop {
namespace fs = std::filesystem;
namespace {

// Checks arguments on the calling side, then does the slow file or clipboard work in a blocking
// job that a coroutine awaits. The secret is moved, not copied, from the command through the
// coroutine into the job, which clears it when done. A failed save is logged and answered as an
// error, whereas a clipboard that could not be cleared is only logged.
constexpr std::string_view kTarget = "zuvo_desktop_lib::plugins::secret_export";

Json io_error_json(zuvo::IoFailureKind kind) {
  Json e = Json::object();
  e["kind"] = "Io";
  e["detail"] = Json{{"io_error_kind", std::string(io_failure_kind_name(kind))}};
  return e;
}

// Logs the refusal and hands the error back unchanged, so it can wrap the value in a return. The
// record carries the kind but neither the path nor the secret.
Json refused(Json error, std::string_view kind) {
  log_event(LogLevel::Warn, kTarget, "",
            {{"event", "secret_export_failed"}, {"stage", "write"}, {"kind", kind}});
  return error;
}

asio::awaitable<CommandResult> save_secret_text(fs::path destination, SecretBytes secret) {
  // The file is created 0600 beside the destination, then moved over it.
  auto job = [destination = std::move(destination),
              secret = std::move(secret)]() mutable -> Result<void, zuvo::IoFailureKind> {
    auto w = write_file_atomic(destination, secret.view(), true);
    // Cleared before the result is examined, so a failed write wipes the secret as well. The
    // lambda is mutable for this call.
    secret.clear();
    if (!w) return std::unexpected(classify_io_error(w.error()));
    return {};
  };
  auto joined = co_await run_blocking(std::move(job));
  // Two layers can fail: the outer result says whether the job completed, the inner one whether
  // the write did. The outer must be tested first, since the inner exists only if the job
  // finished.
  if (!joined) co_return std::unexpected(refused(io_error_json(zuvo::IoFailureKind::Other), "io"));
  if (!*joined) co_return std::unexpected(refused(io_error_json(joined->error()), "io"));
  log_event(LogLevel::Info, kTarget, "", {{"event", "secret_export_written"}, {"stage", "write"}});
  co_return Json(nullptr);
}

// Done covers both a clipboard without text and one holding something else; neither is logged.
// StillHeld means the text matched but the clear failed.
enum class ClearOutcome { Done, Cleared, StillHeld };

// The window layer is captured by reference and has to outlive the job. The command answers null
// for each outcome, so the caller cannot tell from it whether the clipboard was emptied.
asio::awaitable<CommandResult> clipboard_clear_if_matches(WindowLayer& windows, SecretBytes value) {
  auto job = [&windows, value = std::move(value)]() mutable {
    ClearOutcome outcome = ClearOutcome::Done;
    if (auto text = windows.clipboard_read_text()) {
      SecretBytes held{std::string_view(*text)};
      // The clipboard text may be the secret, so the plain string is wiped as soon as it has been
      // copied into held.
      secure_wipe(text->data(), text->capacity());
      // If "abc" was exported and the user has since copied "abd", the comparison fails and the
      // newer text stays in place.
      if (held == value) outcome = windows.clipboard_clear() ? ClearOutcome::Cleared : ClearOutcome::StillHeld;
    }
    value.clear();
    return outcome;
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined)
    log_event(LogLevel::Warn, kTarget, "clipboard auto-clear task did not complete",
              {{"stage", "clipboard_auto_clear"}, {"outcome", "join_failed"}});
  else if (*joined == ClearOutcome::StillHeld)
    log_event(LogLevel::Warn, kTarget, "clipboard still held the secret but could not be cleared",
              {{"stage", "clipboard_auto_clear"}, {"outcome", "clear_failed"}});
  co_return Json(nullptr);
}

// Copies a text argument straight into wiping storage.
Result<SecretBytes, Json> secret_arg(const CommandCall& call, std::string_view key) {
  const Json* v = TRY(required_arg(call, key));
  if (!v->is_string()) return std::unexpected(invalid_args(call, key, invalid_type_reason(ArgType::String)));
  // Borrows the string inside the JSON value; get<std::string>() would create a further plain copy
  // that nothing wipes.
  return SecretBytes(std::string_view(v->get_ref<const std::string&>()));
}

}  // namespace

// Built anew on each call, so a log sink registered later is included from then on.
std::vector<std::optional<fs::path>> protected_folders(App& app) {
  // On this platform the configuration folder is the data folder.
  auto out = export_protected_roots(app);
  // A log folder set apart from the state folder stays protected too.
  if (auto sink = app.state<DiagnosticLogSink>()) out.push_back(sink->dir());
  return out;
}

namespace {

// Argument errors come first, then an unresolved data folder, then the destination check. Nothing
// is written until all three have passed, and a verdict other than OutsideRoots refuses, so an
// undecided check counts as a refusal.
CommandResult save_secret_text_command(CommandCall& call) {
  auto path = arg_string(call, "path");
  if (!path) return CommandResult(std::unexpected(path.error()));
  auto secret = secret_arg(call, "contents");
  if (!secret) return CommandResult(std::unexpected(secret.error()));
  if (!call.app.folders().app_data)
    return CommandResult(std::unexpected(refused(io_error_json(zuvo::IoFailureKind::Other), "io")));
  // A NUL byte would cut the path short at the system call, after the check.
  if (path->find('\0') != std::string::npos ||
      destination_in_vault_tree(*path, protected_folders(call.app)) != DestinationVerdict::OutsideRoots) {
    Json e = Json::object();
    e["kind"] = "InvalidDestination";
    return CommandResult(std::unexpected(refused(std::move(e), "invalid_destination")));
  }
  return run_to_end(save_secret_text(fs::path(*path), std::move(*secret)));
}

CommandResult clipboard_clear_if_matches_command(CommandCall& call) {
  auto value = secret_arg(call, "value");
  if (!value) return CommandResult(std::unexpected(value.error()));
  return run_to_end(clipboard_clear_if_matches(call.app.windows(), std::move(*value)));
}

// The dispatcher and the catalogue names are both built from this table, so a new entry reaches
// both.
constexpr CommandEntry<CallHandler> kCommands[] = {
    {"save_secret_text", save_secret_text_command},
    {"clipboard_clear_if_matches", clipboard_clear_if_matches_command},
};

}  // namespace

std::vector<std::string_view> secret_export_command_names() { return command_names(kCommands); }

Dispatcher secret_export_dispatcher() { return table_dispatcher(kCommands); }

}  // namespace zuvo::desktop
