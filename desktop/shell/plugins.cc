// Plug-in builders and the shell's own command bodies.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "desktop/door/door.h"
#include "core/plugins/attachments/ref_registry.h"
#include "desktop/context/catalog.h"
#include "desktop/host/command_table.h"
#include "desktop/services/detached_windows.h"
#include "desktop/services/updater_commands.h"
#include "desktop/shell/auto_lock_task.h"
#include "desktop/shell/setup_slots.h"
#include "desktop/runtime/files.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/single_instance.h"
#include "desktop/shell/run_events.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/plugins/plain_file/commands.h"
#include "core/account/store.h"
#include "core/destination_guard.h"
#include "core/platform.h"
#include "core/vault_registry.h"

namespace zuvo::desktop {
namespace fs = std::filesystem;

// Builds the record {"kind":"Io","detail":{"io_error_kind":...}}, where the inner value is the
// name of the failure kind. The message text of the system error is not passed on.
Json diagnostic_log_error_io(IoFailureKind kind) {
  Json e = Json::object();
  e["kind"] = "Io";
  e["detail"] = Json{{"io_error_kind", std::string(io_failure_name(kind))}};
  return e;
}

// Has no "detail" key, unlike the Io record, so a reader must look at "kind" first.
Json diagnostic_log_error_invalid_destination() {
  Json e = Json::object();
  e["kind"] = "InvalidDestination";
  return e;
}

namespace {

constexpr std::string_view kLoggingTarget = "zuvo_desktop_lib::logging";
constexpr std::string_view kDiagTarget = "zuvo_desktop_lib::plugins::diagnostics::commands";

// Stores the logging switch. The return value is the failure: nullopt means that the file was
// written.
std::optional<IoFailureKind> write_enabled_flag_file(const fs::path& path, bool enabled) {
  std::error_code ec;
  // The folder may not exist yet on a first run, so it is created before the write. A bare file
  // name has no parent and skips this step.
  if (path.has_parent_path()) {
    if (auto made = create_private_folders(path.parent_path()); !made) return io_failure_kind(made.error());
  }
  auto r = write_file_atomic_local(path, enabled ? R"({"enabled":true})" : R"({"enabled":false})");
  if (!r) return io_failure_kind(r.error());
  return std::nullopt;
}

// A missing or unreadable file, invalid UTF-8 and text without a usable flag all read as off.
// init_diagnostics reads the same file but keeps "no flag" apart from "off", because an explicit
// off makes it erase the log.
bool diagnostic_log_enabled_value(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text || !is_valid_utf8(*text)) return false;
  return read_enabled_flag(*text).value_or(false);
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned, so the shift cannot give a negative index. For 0xAF, c >> 4 is
  // 10 and gives 'a', and c & 15 is 15 and gives 'f'.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::optional<std::string> build_digest_value() {
  // Computed once, at the first call, and kept for the life of the process. A failure is kept too:
  // the warning is logged once, and later calls return nullopt without trying again.
  static const std::optional<std::string> value = []() -> std::optional<std::string> {
    std::error_code ec;
    // On Linux this link names the file of the running program, so the digest does not depend on
    // how the program was started or on the working folder.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
      log_event(LogLevel::Warn, kDiagTarget, "",
                {{"event", "build_digest_failed"},
                 {"io_error_kind", std::string(io_failure_name(io_failure_kind(ec)))}});
      return std::nullopt;
    }
    auto d = sha256_file(exe);
    if (!d) {
      log_event(LogLevel::Warn, kDiagTarget, "",
                {{"event", "build_digest_failed"},
                 {"io_error_kind", std::string(io_failure_name(io_failure_kind(d.error())))}});
      return std::nullopt;
    }
    // A SHA-256 is 32 bytes, so the text is the 7-character prefix followed by 64 hex digits.
    return "sha256:" + hex(*d);
  }();
  return value;
}

// The cast to unsigned char is needed because std::isspace is undefined for negative values, which
// bytes above 127 can be. Text made of white space alone comes back empty.
std::string trim_end(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Checks the destination, builds the whole text in memory, writes it in one step, and then clears
// the crash record that the report now holds. A return before the last step leaves the crash
// record where it was.
CommandResult save_report(App& app, DiagnosticLogSink& sink, const std::string& block,
                          const std::string& destination) {
  std::vector<std::optional<fs::path>> folders = export_protected_roots(app);
  // The log folder joins the protected roots, so a report cannot be saved over the very log files
  // it collects.
  folders.push_back(sink.dir());
  const fs::path dest(destination);
  // A destination such as "/tmp/" has an empty file name and is refused. Of the verdicts only
  // OutsideRoots passes, so one that is added later is refused until it is handled here.
  if (dest.filename().empty() || destination_in_vault_tree(dest, folders) != DestinationVerdict::OutsideRoots) {
    log_event(LogLevel::Warn, kDiagTarget, "",
              {{"event", "diagnostic_report_refused"}, {"kind", "InvalidDestination"}});
    return std::unexpected(diagnostic_log_error_invalid_destination());
  }
  std::string text = "# zuvo diagnostic report\n# version: ";
  text += kVersionText;
  text += "\n# platform: ";
  text += kPlatform;
  // Trailing white space of the block is cut and one newline put back, so the spacing before the
  // next section is the same whatever the caller sent.
  text += "\n\n## diagnostics block\n\n" + trim_end(block) + "\n";
  auto files = sink.list_log_files();
  // Says why the log section is missing; the loop below then has nothing to do.
  if (files.empty()) {
    text += "\n## log\n\n(no log was written: logging is off, or nothing was recorded)\n";
  }
  for (const auto& f : files) {
    std::string name = f.filename().string();
    text += "\n## log: " + (name.empty() ? std::string("zuvo.log") : name) + "\n\n";
    // A file that cannot be read or is not valid UTF-8 gets a note in place of its text, so one
    // bad log file does not stop the report.
    auto content = read_file_text(f);
    if (content && is_valid_utf8(*content)) text += *content;
    else text += "(this log file could not be read)\n";
  }
  text += "\n## crash record\n\n";
  // The record's time serves as the test for its existence. It separates the three endings below:
  // the text itself, "(none)" when there is no record, and a note when a record exists but its
  // text could not be used.
  auto crash_time = read_crash_record_time(sink.dir());
  std::optional<std::string> crash_text;
  if (crash_time) {
    auto content = read_file_text(sink.dir() / "crash.log");
    if (content && is_valid_utf8(*content)) crash_text = *content;
  }
  if (crash_text) text += *crash_text;
  else if (!crash_time) text += "(none)\n";
  else text += "(the crash record could not be read)\n";
  // A failed write returns here, before the crash record is touched, so the record is still there
  // for another attempt.
  if (auto w = write_file_atomic_local(destination, text); !w) {
    auto kind = io_failure_kind(w.error());
    log_event(LogLevel::Warn, kDiagTarget, "",
              {{"event", "diagnostic_report_failed"}, {"stage", "write"},
               {"kind", "Io { io_error_kind: " + std::string(io_failure_name(kind)) + " }"}});
    return std::unexpected(diagnostic_log_error_io(kind));
  }
  // Nothing is cleared when the report has no crash text, which includes a record that exists but
  // could not be read.
  if (crash_text) {
    auto again = read_file_text(sink.dir() / "crash.log");
    // The record is read again and compared with the text in the report. If another crash replaced
    // it while the report was being written, the two differ and the new record stays for the next
    // report.
    if (again && *again == *crash_text) {
      if (auto ec = remove_crash_record(sink.dir())) {
        auto kind = io_failure_kind(*ec);
        log_event(LogLevel::Warn, kDiagTarget, "",
                  {{"event", "diagnostic_report_failed"}, {"stage", "clear_crash_record"},
                   {"kind", "Io { io_error_kind: " + std::string(io_failure_name(kind)) + " }"}});
        // The report file is already in place at this point; the error concerns the crash record
        // that stayed behind.
        return std::unexpected(diagnostic_log_error_io(kind));
      }
    }
  }
  log_event(LogLevel::Info, kDiagTarget, "",
            {{"event", "diagnostic_report_written"}, {"crash_record_included", crash_text.has_value()}});
  return Json(nullptr);
}

CommandResult log_enabled_get(CommandCall& call) {
  App& app = call.app;
  // Without an app-data folder there is no flag file to read, so this is an error; a flag file
  // that is merely missing answers false.
  if (!app.folders().app_data) return std::unexpected(diagnostic_log_error_io(IoFailureKind::Other));
  return Json(diagnostic_log_enabled_value(*app.folders().app_data / "diagnostic-log.json"));
}

CommandResult build_digest_command(CommandCall&) {
  auto d = build_digest_value();
  // The caller gets the kind Other; the real cause was logged when the digest was first computed.
  if (!d) return std::unexpected(diagnostic_log_error_io(IoFailureKind::Other));
  return Json(*d);
}

CommandResult vault_usage(CommandCall& call) {
  App& app = call.app;
  auto vault_state = app.state<VaultRuntimeState>();
  if (!vault_state) return std::unexpected(missing_state(call, "vaultState"));
  // Passed on as it is, also when no vault is active; vault_root_in picks the folder for that
  // case.
  auto id = vault_state->slots.active_id();
  if (!app.folders().app_data) return std::unexpected(diagnostic_log_error_io(IoFailureKind::Other));
  auto usage = directory_usage(vault_root_in(*app.folders().app_data, id));
  // A folder that could not be measured answers null, not an error, so the caller must expect both
  // null and an object.
  if (!usage) return Json(nullptr);
  Json out = Json::object();
  out["entries"] = usage->first;
  out["bytes"] = usage->second;
  return out;
}

// The log sink the remaining commands read; looked up after their arguments.
Result<std::shared_ptr<DiagnosticLogSink>, Json> log_sink(CommandCall& call) {
  auto sink = call.app.state<DiagnosticLogSink>();
  if (!sink) return std::unexpected(missing_state(call, "sink"));
  return sink;
}

// Stores the switch, applies it to the running sink, and erases the log when it is turned off. The
// order of the steps matters, since each of them can end the command.
CommandResult log_enabled_set(CommandCall& call) {
  App& app = call.app;
  auto e = arg_bool(call, "enabled");
  if (!e) return std::unexpected(e.error());
  const bool enabled = *e;
  // TRY returns the error as the command's answer. The argument was read before this, so a
  // malformed "enabled" is reported ahead of a missing sink.
  auto sink = TRY(log_sink(call));
  if (!app.folders().app_data) return std::unexpected(diagnostic_log_error_io(IoFailureKind::Other));
  // Written before the sink is switched: if the file cannot be written, the running log keeps its
  // old setting and still agrees with what is stored.
  if (auto k = write_enabled_flag_file(*app.folders().app_data / "diagnostic-log.json", enabled))
    return std::unexpected(diagnostic_log_error_io(*k));
  // Switched before the erase, so the sink is already off when its files are removed. If the erase
  // fails, the stored flag is already false, and init_diagnostics tries the erase again at the
  // next start.
  sink->set_enabled(enabled);
  if (!enabled)
    if (auto ec = sink->erase()) return std::unexpected(diagnostic_log_error_io(io_failure_kind(*ec)));
  return Json(nullptr);
}

CommandResult crash_record_state(CommandCall& call) {
  auto sink = TRY(log_sink(call));
  auto t = read_crash_record_time(sink->dir());
  // null means that there is no crash record, which is the normal case and not an error.
  if (!t) return Json(nullptr);
  return Json{{"at_epoch_seconds", *t}};
}

CommandResult crash_record_clear(CommandCall& call) {
  auto sink = TRY(log_sink(call));
  if (auto ec = remove_crash_record(sink->dir()))
    return std::unexpected(diagnostic_log_error_io(io_failure_kind(*ec)));
  return Json(nullptr);
}

CommandResult save_report_command(CommandCall& call) {
  // The arguments are taken before the sink is looked up, so a malformed call gets the argument
  // error even when logging has no sink.
  const std::string block = TRY(arg_string(call, "block"));
  const std::string destination = TRY(arg_string(call, "destination"));
  auto sink = TRY(log_sink(call));
  return save_report(call.app, *sink, block, destination);
}

CommandResult reveal_logs_folder(CommandCall& call) {
  auto sink = TRY(log_sink(call));
  std::error_code ec;
  // The folder may not exist when nothing was ever logged, and fs::canonical fails on a missing
  // path, so it is created first.
  if (auto made = create_private_folders(sink->dir()); !made)
    return std::unexpected(diagnostic_log_error_io(io_failure_kind(made.error())));
  // Resolves symbolic links, so the file manager is given the real folder.
  auto canonical = fs::canonical(sink->dir(), ec);
  if (ec || !call.app.windows().reveal_path(canonical.string()))
    return std::unexpected(diagnostic_log_error_io(IoFailureKind::Other));
  return Json(nullptr);
}

// Tells the caller what a report would hold without reading the log texts.
CommandResult report_manifest(CommandCall& call) {
  auto sink = TRY(log_sink(call));
  auto files = sink->list_log_files();
  std::uint64_t total = 0;
  for (const auto& f : files) {
    std::error_code ec;
    auto n = fs::file_size(f, ec);
    // A file whose size cannot be read still counts in log_files but adds no bytes. With sizes of
    // 100, unreadable and 50 the reply has log_files 3 and total_bytes 150.
    if (!ec) total += n;
  }
  Json out = Json::object();
  out["log_files"] = files.size();
  out["total_bytes"] = total;
  auto t = read_crash_record_time(sink->dir());
  out["crash_at_epoch_seconds"] = t ? Json(*t) : Json(nullptr);
  return out;
}

// A command added here also has to stand in the plug-in's catalog entry, because make_dispatcher
// looks the name up there before it consults this table.
constexpr CommandEntry<CallHandler> kDiagnosticsCommands[] = {
    {"diagnostic_log_enabled_get", log_enabled_get},
    {"diagnostic_log_enabled_set", log_enabled_set},
    {"build_digest", build_digest_command},
    {"vault_usage", vault_usage},
    {"crash_record_state", crash_record_state},
    {"crash_record_clear", crash_record_clear},
    {"save_report", save_report_command},
    {"reveal_logs_folder", reveal_logs_folder},
    {"report_manifest", report_manifest},
};

CommandResult cli_access_state_command(CommandCall& call) {
  auto state = call.app.state<CliAccessState>();
  if (!state) return std::unexpected(missing_state(call, "lastAccess"));
  // Taken before the lock, so another thread may store an access time that is later than this one.
  auto now = std::chrono::steady_clock::now();
  Json out = Json::object();
  {
    std::lock_guard lock(state->mutex);
    // Three cases: null when there was no access yet, 0 when the access is later than now, and
    // otherwise whole seconds rounded down, so 90.7 seconds gives 90. Without the middle case a
    // late access could give a negative age.
    if (!state->last_access) out["last_used_secs_ago"] = nullptr;
    else if (*state->last_access > now) out["last_used_secs_ago"] = 0;
    else out["last_used_secs_ago"] = std::chrono::duration_cast<std::chrono::seconds>(now - *state->last_access).count();
  }
  // No command-line program is put on the search path on this platform.
  out["command_on_path"] = false;
  out["shim_dir"] = nullptr;
  return out;
}

CommandResult current_deep_link(CommandCall& call) {
  auto state = call.app.state<DeepLinkState>();
  // No state and an empty list give the same answer, null, so the page needs no error path here.
  if (!state) return Json(nullptr);
  // The same mutex guards the list when single_instance_show replaces it on a later launch.
  std::lock_guard lock(state->mutex);
  if (state->current.empty()) return Json(nullptr);
  return Json(state->current);
}

std::string expand_scope_path(const std::string& pattern, const App& app) {
  constexpr std::string_view var = "$APPDATA";
  if (!pattern.starts_with(var)) return pattern;
  if (!app.folders().app_data) return {};
  return app.folders().app_data->string() + pattern.substr(var.size());
}

CommandResult open_url(CommandCall& call) {
  auto url = TRY(arg_string(call, "url"));
  // Refused unless a scope allows it: one matching "url" pattern is enough, and a call without
  // scopes opens nothing.
  bool allowed = false;
  for (const auto& scope : call.scopes)
    if (scope.contains("url") && glob_match(scope["url"].get<std::string>(), url)) allowed = true;
  if (!allowed) return std::unexpected(Json("Not allowed to open url " + url));
  if (!call.app.windows().open_url(url)) return std::unexpected(Json("Failed to open url " + url));
  return Json(nullptr);
}

CommandResult open_path(CommandCall& call) {
  auto path = TRY(arg_string(call, "path"));
  // Compare the normalised path, so ".." cannot leave the scope.
  std::string normal = fs::path(path).lexically_normal().string();
  bool allowed = false;
  for (const auto& scope : call.scopes) {
    if (!scope.contains("path")) continue;
    std::string pattern = expand_scope_path(scope["path"].get<std::string>(), call.app);
    if (!pattern.empty() && fs::path(path).is_absolute() && glob_match(pattern, normal)) allowed = true;
  }
  if (!allowed) return std::unexpected(Json("Not allowed to open path " + path));
  // Opens the normalised path, the same text that was compared with the scopes, and not the one
  // the caller sent.
  if (!call.app.windows().open_url("file://" + normal)) return std::unexpected(Json("Failed to open path " + path));
  return Json(nullptr);
}

CommandResult reveal_item(CommandCall& call) {
  auto path = TRY(arg_string(call, "path"));
  if (!call.app.windows().reveal_path(path)) return std::unexpected(Json("Failed to reveal " + path));
  return Json(nullptr);
}

CommandResult clipboard_write_text(CommandCall& call) {
  auto text = TRY(arg_string(call, "text"));
  if (!call.app.windows().clipboard_write_text(text)) return std::unexpected(Json("clipboard unavailable"));
  return Json(nullptr);
}

// A dialog's options: an "options" object, or the top-level keys.
const Json& dialog_options(const CommandCall& call) {
  // An "options" value that is not an object is ignored, and the top-level keys are used. The
  // result refers into the call's arguments, so it is valid as long as the call is.
  return call.args.is_object() && call.args.contains("options") && call.args["options"].is_object()
             ? call.args["options"]
             : call.args;
}

// A missing key and a value of another type both read as empty text, so optional dialog texts
// never fail a command.
std::string option_text(const Json& o, const char* key) {
  return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
}

CommandResult message_dialog(CommandCall& call) {
  const Json& o = dialog_options(call);
  // The message is the one required key; a missing title merely becomes empty text.
  if (!o.is_object() || !o.contains("message") || !o["message"].is_string())
    return std::unexpected(invalid_args(call, "message", "command message missing required key message"));
  return Json(call.app.windows().message_dialog(option_text(o, "title"), option_text(o, "message")));
}

// The open and the save dialog differ in one flag. As a template parameter it gives two functions
// with the plain handler signature that the command table needs.
template <bool save>
CommandResult file_dialog(CommandCall& call) {
  const Json& o = dialog_options(call);
  WindowLayer::FileDialog d;
  d.title = option_text(o, "title");
  d.save = save;
  // Only the JSON value true counts; the string "true" or the number 1 leaves the dialog picking
  // files.
  d.directory = o.is_object() && o.contains("directory") && o["directory"] == true;
  d.default_path = option_text(o, "defaultPath");
  if (o.is_object() && o.contains("filters") && o["filters"].is_array())
    for (const auto& f : o["filters"]) {
      // A malformed filter is skipped and the dialog still opens with the remaining ones.
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array())
        continue;
      WindowLayer::FileDialog::Filter filter{f["name"].get<std::string>(), {}};
      // Entries that are not strings are dropped, so ["png", 5, "jpg"] gives png and jpg.
      for (const auto& e : f["extensions"])
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      d.filters.push_back(std::move(filter));
    }
  auto picked = call.app.windows().file_dialog(d);
  // null tells the page that nothing was picked.
  return picked ? Json(*picked) : Json(nullptr);
}

// Puts the NotAvailable answer into the form of a handler, so a table can list a command that has
// no body.
CommandResult not_built(CommandCall& call) { return std::unexpected(not_available(call)); }

// "account_list": the local accounts of the account record, reconciled with
// the vault folders on disk; it writes nothing.
CommandResult account_list_command(CommandCall& call) {
  DesktopPathProvider paths(call.app);
  auto listed = run_to_end(account_list(paths, local_vault_io(), platform_keychain()));
  // The core's JSON value is carried over to the shell's Json by writing it out as text and
  // parsing it again; the error below goes the same way.
  if (listed) return Json::parse(listed->dump());
  nlohmann::json error;
  to_json(error, listed.error());
  return std::unexpected(Json::parse(error.dump()));
}

using Body = CommandResult (*)(CommandCall&);

// The commands of the plug-ins the shell answers itself: a table of
// handlers, or a list beside the one body that answers it.
constexpr std::string_view kCliBridgeCommands[] = {"cli_access_state"};
constexpr CommandEntry<CallHandler> kDeepLinkCommands[] = {{"get_current", current_deep_link}};
constexpr CommandEntry<CallHandler> kOpenerCommands[] = {
    {"open_path", open_path},
    {"open_url", open_url},
    {"reveal_item_in_dir", reveal_item},
};
constexpr CommandEntry<CallHandler> kDialogCommands[] = {
    {"message", message_dialog},
    {"open", file_dialog<false>},
    {"save", file_dialog<true>},
};
// Of the clipboard's commands only "write_text" is built; the others answer
// NotAvailable.
constexpr CommandEntry<CallHandler> kClipboardCommands[] = {
    {"clear", not_built},       {"read_image", not_built},  {"read_text", not_built},
    {"write_html", not_built},  {"write_image", not_built}, {"write_text", clipboard_write_text},
};
// The updater has no body in this build: every command answers NotAvailable.
constexpr std::string_view kUpdaterCommands[] = {"check", "download", "download_and_install", "install"};
constexpr std::string_view kAccountCommands[] = {"account_list"};

// A plug-in's names and what answers them: one body, or a table of
// handlers (whose names are the list); neither answers NotAvailable.
struct BodyTable {
  std::string_view plugin;
  std::vector<std::string_view> names;
  // Null when a table answers. make_dispatcher tries the body first, so an entry that had both
  // would never reach its table.
  Body body;
  CallTable table = {};
};

// Takes the names from the table itself, so the list of names and the handlers cannot drift apart.
BodyTable answered_by(std::string_view plugin, CallTable table) {
  return {plugin, command_names(table), nullptr, table};
}

const std::vector<BodyTable>& body_tables() {
  // Built at the first use and constant afterwards, so the entry pointers that body_for hands out
  // stay valid for the dispatchers that keep them.
  static const std::vector<BodyTable> tables = {
      answered_by("diagnostics", kDiagnosticsCommands),
      answered_by("screen-capture", screen_capture_commands()),
      answered_by("detached-window", detached_window_commands()),
      answered_by("update", update_commands()),
      {"cli-bridge", command_names(kCliBridgeCommands), cli_access_state_command},
      answered_by("deep-link", kDeepLinkCommands),
      answered_by("opener", kOpenerCommands),
      answered_by("dialog", kDialogCommands),
      answered_by("clipboard-manager", kClipboardCommands),
      {"updater", command_names(kUpdaterCommands), nullptr},
      {"account", command_names(kAccountCommands), account_list_command},
  };
  return tables;
}

// Null for a plug-in without an entry. Its catalog commands are then still recognised, but answer
// NotAvailable.
const BodyTable* body_for(std::string_view plugin) {
  for (const auto& t : body_tables())
    if (t.plugin == plugin) return &t;
  return nullptr;
}

// Takes exactly the plug-in's command names; those whose feature is not in
// this build answer a NotAvailable record.
Dispatcher make_dispatcher(const PluginCatalogEntry& entry) {
  // Looked up once, when the dispatcher is made, not at each call. The lambda also keeps a
  // reference to the catalog entry, so the catalog must outlive the dispatchers.
  const BodyTable* answers = body_for(entry.name);
  return [&entry, answers](CommandCall& call) -> std::optional<CommandResult> {
    // A binary search needs the entry's commands in sorted order. In an unsorted list a valid name
    // could be missed and the command treated as another plug-in's.
    if (!std::binary_search(entry.commands.begin(), entry.commands.end(), call.command))
      return std::nullopt;
    if (answers && answers->body) return answers->body(call);
    if (answers && !answers->table.empty()) return answer_from_table(answers->table, call);
    return CommandResult(std::unexpected(not_available(call)));
  };
}

// Registered by the "agent" set-up step below. The "windows" list is what limits the grant, so a
// further window would have to be named there.
constexpr std::string_view kAgentCapability = R"({
  "identifier": "agent",
  "description": "Agentic note editing for the main window: start, resume, cancel and inspect an agent run, apply the edits the user approved and report whether the configured back end can hold the edit format. Every command reaches decrypted note text and two of them write, so the grant is limited to the main window.",
  "windows": ["main"],
  "permissions": ["agent:default"]
})";

// Gives the shell's own set-up step for a plug-in, or nullptr when it has none. register_plugins
// replaces it when a core binding brings a set-up step of its own.
SetupStep setup_for(std::string_view plugin) {
  if (plugin == "single-instance")
    return [](App& app) -> Result<void, std::string> {
      auto folder = single_instance_folder();
      // Without a folder for the guard the application starts normally, just without
      // single-instance handling.
      if (!folder) return {};
      // The callback receives the arguments and working folder of a later launch. It refers to the
      // App, which must outlive the guard.
      std::shared_ptr<SingleInstanceGuard> guard = SingleInstanceGuard::acquire(
          *folder, app.args(),
          [&app](const std::vector<std::string>& args, const std::string& cwd) {
            single_instance_show(app, args, cwd);
          });
      // Another instance already holds the role, so this process ends with status 0, before its
      // guard is registered.
      if (guard->role() == SingleInstanceGuard::Role::Secondary) std::exit(0);
      app.manage(guard);
      return {};
    };
  if (plugin == "deep-link")
    return [](App& app) -> Result<void, std::string> {
      auto state = std::make_shared<DeepLinkState>();
      // Links from this process's own command line; links of later launches replace them through
      // single_instance_show.
      state->current = deep_links_in(app.args());
      app.manage(state);
      return {};
    };
  if (plugin == "agent")
    return [](App& app) -> Result<void, std::string> {
      // The grant is added before the agent is set up, and a failure here ends the step without
      // calling agent_setup.
      TRY_VOID(app.add_capability(kAgentCapability));
      return agent_setup(app);
    };
  if (plugin == "detached-window") return detached_window_setup;
  if (plugin == "update") return update_setup;
  if (plugin == "attachments")
    return attachments_plugin_setup;
  return nullptr;
}

}  // namespace

// Returns the names from the same tables that answer the commands, and an empty list for a plug-in
// the shell does not answer itself.
std::vector<std::string_view> shell_plugin_command_names(std::string_view plugin) {
  for (const auto& t : body_tables())
    if (t.plugin == plugin) return t.names;
  return {};
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // Starts at 1 because the first argument is the program's own name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string head = args[i].substr(0, 5);
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (head == "zuvo:") out.push_back(args[i]);
  }
  return out;
}

void single_instance_show(App& app, const std::vector<std::string>& args, const std::string& cwd) {
  auto links = deep_links_in(args);
  // A launch without links leaves the stored ones alone and sends no event.
  if (!links.empty()) {
    if (auto state = app.state<DeepLinkState>()) {
      std::lock_guard lock(state->mutex);
      state->current = links;
    }
    // Sent after the lock's block has closed, so a listener that asks for the current links at
    // once does not wait on a mutex held here. The stored list is already the new one by then.
    app.emit("deep-link://new-url", Json(links));
  }
  // A second launch's relative paths name files in its own folder.
  (void)plain_file::init_plain_file_handles(app, plain_file_candidates(args, cwd));
  // A second launch can switch the override on but not off: without the flag in its arguments the
  // state stays as it is.
  if (auto capture = app.state<ScreenCaptureState>(); capture && args_request_capture_override(args)) {
    capture->via_flag = true;
    log_event(LogLevel::Info, kScreenCaptureTarget, "",
              {{"event", "screen_capture_override_flag_relaunch"}});
  }
  // Comes last, so the window is shown with the override from this launch already in place.
  show_protected_window(app, "single_instance_show");
}

// Registers the plug-ins in catalog order and stops at the first one that fails, leaving the rest
// unregistered. Entries without commands and without a core binding get no dispatcher.
Result<void, std::string> register_plugins(App& app) {
  for (const auto& entry : plugin_catalog()) {
    Plugin p;
    p.name = std::string(entry.name);
    if (!entry.commands.empty() && !entry.framework) p.dispatch = make_dispatcher(entry);
    if (entry.framework && !entry.commands.empty()) p.dispatch = make_dispatcher(entry);
    p.setup = setup_for(entry.name);
    // A core binding of the same name takes precedence over the shell's dispatcher. Its set-up
    // step replaces the shell's only if it has one, so a plug-in can combine a core dispatcher
    // with a step from setup_for.
    for (const auto& binding : core_plugin_bindings()) {
      if (binding.name != entry.name) continue;
      p.dispatch = binding.dispatcher();
      if (binding.setup) p.setup = binding.setup();
    }
    // Whatever unlocks, locks or switches the active vault opens or closes
    // the MCP door.
    if (p.dispatch) p.dispatch = watch_active_vault(std::move(p.dispatch));
    // Set on this one plug-in; the others keep an empty navigation handler.
    if (entry.name == "navigation-policy") p.navigation = navigation_guard;
    TRY_VOID(app.register_plugin(std::move(p)));
    // Between "spell" and "local-inference": the window listener that counts
    // focus gains of every window for the sync loop.
    if (entry.name == "spell") app.windows().set_focus_listener([&app](const std::string&) { on_focus_gained(app); });
  }
  return {};
}

std::shared_ptr<DiagnosticLogSink> init_diagnostics(App& app, std::FILE* console) {
  // Three states: true, false, and empty when the file is missing, unreadable or holds no flag.
  // The difference between false and empty decides below whether old logs are erased.
  std::optional<bool> flag;
  if (app.folders().app_data)
    if (auto text = read_file_text(*app.folders().app_data / "diagnostic-log.json");
        text && is_valid_utf8(*text))
      flag = read_enabled_flag(*text);
  // Logging still works on the console, but no sink is returned, so setup_app registers none and
  // the commands that need it answer with a missing-state error.
  if (!app.folders().local_data) {
    init_logging(nullptr, console);
    install_core_log_bridge();
    log_event(LogLevel::Warn, kLoggingTarget, "",
              {{"message", "the platform log directory could not be resolved; only stdout is active"},
               {"event", "diagnostic_log_dir_unresolved"}});
    return nullptr;
  }
  // A missing flag counts as off, so a fresh installation writes no log files.
  auto sink = std::make_shared<DiagnosticLogSink>(*app.folders().local_data / "logs", flag == true);
  std::optional<std::error_code> erase_failure;
  // Runs at each start while the flag is explicitly false, which repeats an erase that failed when
  // logging was turned off. A failure is kept and reported further down, because logging is not
  // initialised yet.
  if (flag == false) erase_failure = sink->erase();
  install_crash_hook(sink->dir());
  init_logging(sink, console);
  install_core_log_bridge();
  log_event(LogLevel::Info, kLoggingTarget, "",
            {{"event", "app_started"}, {"version", std::string(kVersionText)},
             {"platform", std::string(kPlatform)}});
  if (erase_failure)
    log_event(LogLevel::Warn, kLoggingTarget, "",
              {{"message", "the diagnostic log could not be fully erased; the next start retries"},
               {"event", "diagnostic_log_erase_incomplete"},
               {"io_error_kind", std::string(io_failure_name(io_failure_kind(*erase_failure)))}});
  return sink;
}

// The steps build on each other, so their order is part of the contract: states are registered
// before the tasks started after them, and an error returned from here ends the set-up with the
// later steps undone.
Result<void, std::string> setup_app(App& app, std::FILE* console) {
  // 1. Diagnostics and logging.
  if (auto sink = init_diagnostics(app, console)) app.manage(sink);
  // 2. Legacy vault folder.
  if (app.folders().app_data) {
    // A failed migration is logged but does not stop the start; the sweep below runs in either
    // case.
    auto r = migrate_legacy_vault_dir(*app.folders().app_data);
    if (r.outcome == LegacyMigrationOutcome::Failed)
      log_event(LogLevel::Error, "zuvo_desktop_lib",
                "boot migration failed; old vault/ left intact for next-boot retry",
                {{"stage", "vault_migration_failed"},
                 {"io_failure_kind",
                  std::string(io_failure_name(io_failure_kind(r.error.value_or(std::error_code()))))}});
    sweep_vault_leftovers(*app.folders().app_data);
  } else {
    log_event(LogLevel::Error, "zuvo_desktop_lib",
              "could not resolve app_data_dir for boot migration; skipping",
              {{"stage", "vault_migration_app_data_dir"}});
  }
  // 3. Screen capture. A main window that cannot be protected and shown
  // stops the start here, before any background task exists.
  app.manage(resolve_capture_override_at_startup(app));
  // Uses the override state registered just above, so the two lines cannot change places.
  if (auto shown = apply_startup_capture_protection(app); !shown) {
    log_event(LogLevel::Error, kScreenCaptureTarget, "",
              {{"event", "startup_capture_protection_failed"}, {"message", shown.error()}});
    return std::unexpected(shown.error());
  }
  // 4. The auto-lock task, for the life of the process.
  start_auto_lock_task(app);
  // 5. Command-line bridge access state.
  app.manage(std::make_shared<CliAccessState>());
  // The MCP door on the CLI socket, opened once a vault with it switched on
  // is unlocked.
  app.manage(std::make_shared<McpDoor>(app));
  // 6. Path shims are not supported on this platform.
  log_event(LogLevel::Debug, "zuvo_desktop_lib::cli_bridge::path_shim", "",
            {{"stage", "cli_path_shim"}, {"outcome", "unsupported"}});
  log_event(LogLevel::Debug, "zuvo_desktop_lib::cli_bridge::path_shim", "",
            {{"stage", "mcp_path_shim"}, {"outcome", "unsupported"}});
  // 7. The desktop hooks, shared with the vault session's commands.
  if (auto handles = app.state<UnlockHandles>(); handles && handles->hooks) app.manage<Hooks>(handles->hooks);
  else app.manage<Hooks>(make_desktop_hooks(app));
  // 8-9. The vault-label key store came with the platform (assemble_app);
  // the device-key provider is registered by the "vault-label" plug-in's
  // set-up step, before any command runs.
  // 10. States 5 to 8 come with the "notes" and "attachments" plug-ins'
  // set-up steps (SearchRuntime, SpellState) and here (the reference
  // registry, below); 9 and 10 are recording's.
  register_recording_states(app);
  // 11. The search-index sync task.
  start_search_index_sync(app);
  // 12-13. Tor routing gate: the gate registered is the one in force (the
  // platform's, given by assemble_app), so a routing setting can never be
  // restored into a gate nothing consults.
  auto gate = installed_tor_routing_gate();
  // The same gate object is registered, given to the supervisor and filled with the stored
  // setting, so all three see one routing state.
  app.manage(gate);
  app.manage(std::make_shared<TorSidecarSupervisor>(gate));
  // 14. The stored routing setting, restored into that same gate.
  restore_tor_routing_into(app, gate);
  app.manage(std::make_shared<attachments::AttachmentRefRegistry>());
  // 15-19. Counters of the sync loop, the loop and the live channels.
  app.manage(std::make_shared<SyncChangeCounter>());
  // Read by the sync loop, like the change counter above, so both are registered before the loop
  // starts.
  app.manage(std::make_shared<FocusCounter>());
  register_sync_run_status(app);
  start_sync_background_loop(app);
  // Registered ahead of the listeners that are started next.
  app.manage(std::make_shared<PokeCounter>());
  // 17-19. The poke listener, the awareness listener and the live sessions.
  start_sync_listeners(app);
  register_live_sessions(app);
  // 20. The old themes folder goes at every start.
  if (app.folders().app_data) {
    // The error code form keeps a failed removal from throwing, and the result is ignored, so the
    // start goes on. A folder that does not exist is not an error for remove_all.
    std::error_code ec;
    fs::remove_all(*app.folders().app_data / "themes", ec);
  }
  // 21. Files named on the command line.
  (void)plain_file::init_plain_file_handles(app, plain_file_candidates(app.args()));
  return {};
}

}  // namespace zuvo::desktop
