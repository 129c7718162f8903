// The plain-file command table.
#include "desktop/plugins/plain_file/commands.h"

#include <glib.h>

#include <algorithm>

#include <memory>

#include "core/command_table.h"
#include "protocol/utf8.h"

namespace zuvo::desktop::plain_file {
namespace {

// Serves the plain-file commands: the dispatcher finds a handler by name, the handler reads its
// arguments, and the registry functions do the file work. Those calls go through with_registry,
// which takes the registry's lock, so the setup step must have stored the registry first. A file
// enters through init_plain_file_handles, which registers it and announces it; later commands
// refer to it by handle. Failures come back as JSON records, and a cancelled file dialog answers
// null rather than an error.
Json err(const PlainFileError& e) { return plain_file_error_json(e); }
CommandResult fail(const PlainFileError& e) { return std::unexpected(err(e)); }

Result<std::uint64_t, Json> arg_handle(const CommandCall& call) {
  const Json* v = call.args.is_object() && call.args.contains("handle") ? &call.args["handle"] : nullptr;
  // An explicit null counts as a missing key, not as a wrong type.
  if (!v || v->is_null())
    return std::unexpected(invalid_args(call, "handle", "command " + call.command + " missing required key handle"));
  // A non-negative number stored as signed is accepted too; -1, 1.5 and "1" are refused.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
    return std::unexpected(invalid_args(call, "handle", "invalid type: expected u64"));
  return v->get<std::uint64_t>();
}

// The "handle" and "content" arguments of a write, read in that order.
struct HandleAndContent {
  std::uint64_t handle;
  std::string content;
};
Result<HandleAndContent, Json> arg_handle_and_content(const CommandCall& call) {
  auto handle = arg_handle(call);
  if (!handle) return std::unexpected(handle.error());
  auto content = arg_string(call, "content");
  if (!content) return std::unexpected(content.error());
  return HandleAndContent{*handle, std::move(*content)};
}

const std::vector<WindowLayer::FileDialog::Filter> kMarkdownFilter = {{"Markdown", {"md", "markdown"}}};

// Runs `fn` under the registry lock; a failure answers its record.
template <typename T, typename Fn>
Result<T, PlainFileError> with_registry(App& app, Fn fn) {
  // No registry in the app state answers a plain I/O failure, so handlers need no check of their
  // own.
  auto registry = app.state<PlainFileRegistry>();
  if (!registry) return std::unexpected(io_failure());
  return registry->template locked<T>([&]() -> Result<T, PlainFileError> { return fn(*registry); });
}

std::optional<fs::path> app_folder(App& app) { return app.folders().app_data; }

// The app-data folder the gate file lives in; its absence answers a gate
// error record.
Result<fs::path, Json> gate_folder(App& app) {
  auto folder = app_folder(app);
  if (!folder) return std::unexpected(gate_error_json(IoFailureKind::Other));
  return *folder;
}

CommandResult gate_get(CommandCall& call) {
  auto folder = gate_folder(call.app);
  if (!folder) return std::unexpected(folder.error());
  // The answer is true before the gate was ever set, because a missing gate file reads as on.
  return Json(read_gate_enabled(*folder / kGateFileName));
}

CommandResult gate_set(CommandCall& call) {
  auto folder = gate_folder(call.app);
  if (!folder) return std::unexpected(folder.error());
  auto enabled = arg_bool(call, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  if (auto w = write_enabled_flag_file(*folder / kGateFileName, *enabled); !w)
    return std::unexpected(gate_error_json(w.error()));
  return Json(nullptr);
}

CommandResult read_command(CommandCall& call) {
  App& app = call.app;
  auto handle = arg_handle(call);
  if (!handle) return std::unexpected(handle.error());
  // The lock covers the whole read, since reading also updates the entry's line-end style.
  auto r = with_registry<PlainFileContent>(app, [&](PlainFileRegistry& reg) { return read_plain_file(reg, *handle); });
  if (!r) return fail(r.error());
  Json out = Json::object();
  out["content"] = r->content;
  out["baseHash"] = r->base_hash;
  return out;
}

CommandResult write_command(CommandCall& call) {
  App& app = call.app;
  auto write = arg_handle_and_content(call);
  if (!write) return std::unexpected(write.error());
  // The hash the caller got with the content it edited; write_plain_file refuses the save when the
  // file on disk no longer matches it.
  auto base = arg_string(call, "expectedBase");
  if (!base) return std::unexpected(base.error());
  auto r = with_registry<std::string>(
      app, [&](PlainFileRegistry& reg) { return write_plain_file(reg, write->handle, write->content, *base); });
  if (!r) return fail(r.error());
  // The hash of the bytes just written, which the caller passes as "expectedBase" in its next
  // write.
  return Json(*r);
}

CommandResult save_copy(CommandCall& call) {
  App& app = call.app;
  auto copy = arg_handle_and_content(call);
  if (!copy) return std::unexpected(copy.error());
  // The name is fetched under a lock of its own, so the registry is not held while the dialog
  // runs. It also refuses an unknown handle before a dialog is shown.
  auto name =
      with_registry<std::string>(app, [&](PlainFileRegistry& reg) { return handle_file_name(reg, copy->handle); });
  if (!name) return fail(name.error());
  WindowLayer::FileDialog dialog;
  dialog.save = true;
  dialog.default_path = *name;
  dialog.filters = kMarkdownFilter;
  auto chosen = app.windows().file_dialog(dialog);
  if (!chosen) return Json(nullptr);
  const fs::path destination = path_from_input(*chosen);
  // A relative path would depend on the process's working directory, so it is refused.
  if (destination.is_relative()) return fail({PlainFileErrorKind::NotAFile});
  // The handle is looked up again here: if it was closed while the dialog was up, this answers
  // UnknownHandle.
  auto r = with_registry<std::string>(
      app, [&](PlainFileRegistry& reg) { return save_plain_file_copy(reg, copy->handle, copy->content, destination); });
  if (!r) return fail(r.error());
  return Json(*r);
}

CommandResult close_command(CommandCall& call) {
  auto handle = arg_handle(call);
  if (!handle) return std::unexpected(handle.error());
  // Closing an unknown handle succeeds too, because the erase finds nothing to remove. The bool
  // only gives with_registry a value to carry.
  auto r = with_registry<bool>(call.app, [&](PlainFileRegistry& reg) -> Result<bool, PlainFileError> {
    close_plain_file(reg, *handle);
    return true;
  });
  if (!r) return fail(r.error());
  return Json(nullptr);
}

CommandResult take_unclaimed(CommandCall& call) {
  auto r = with_registry<std::vector<OpenedPlainFile>>(
      call.app, [&](PlainFileRegistry& reg) -> Result<std::vector<OpenedPlainFile>, PlainFileError> {
        // This empties the queue, so a second call returns an empty array unless another file was
        // registered in between.
        return take_unclaimed_files(reg);
      });
  if (!r) return fail(r.error());
  Json out = Json::array();
  for (const auto& f : *r) out.push_back(opened_json(f));
  return out;
}

CommandResult open_dialog(CommandCall& call) {
  App& app = call.app;
  auto folder = app_folder(app);
  if (!folder) return fail(io_failure());
  // Checked before the dialog so that the user is not asked for a file that would then be refused.
  // init_plain_file_handles reads the gate again, which covers a change made while the dialog was
  // up.
  if (!read_gate_enabled(*folder / kGateFileName)) return fail({PlainFileErrorKind::GateOff});
  WindowLayer::FileDialog dialog;
  dialog.filters = kMarkdownFilter;
  auto chosen = app.windows().file_dialog(dialog);
  if (!chosen) return Json(nullptr);
  const fs::path path = path_from_input(*chosen);
  if (path.is_relative()) return fail({PlainFileErrorKind::NotAFile});
  if (auto r = init_plain_file_handles(app, {path}); !r) return fail(r.error());
  return Json(nullptr);
}

// The "path" argument checked as a file the plug-in may open, canonical.
Result<fs::path, Json> checked_open_path(CommandCall& call) {
  auto text = arg_string(call, "path");
  if (!text) return std::unexpected(text.error());
  auto folder = app_folder(call.app);
  if (!folder) return std::unexpected(err(io_failure()));
  // Checks the gate, extension, file type and size, but registers nothing and reads no content.
  auto canonical = check_open_path(*folder, path_from_input(*text));
  if (!canonical) return std::unexpected(err(canonical.error()));
  return *canonical;
}

CommandResult resolve_path(CommandCall& call) {
  auto canonical = checked_open_path(call);
  if (!canonical) return std::unexpected(canonical.error());
  const std::string out = canonical->string();
  // The path goes out as JSON text, and a Linux path may hold bytes that are not UTF-8.
  if (!is_valid_utf8(out)) return fail({PlainFileErrorKind::NotAFile});
  return Json(out);
}

CommandResult open_confirmed(CommandCall& call) {
  auto canonical = checked_open_path(call);
  if (!canonical) return std::unexpected(canonical.error());
  // Registration repeats the checks on the canonical path, so a file that changed since the first
  // check is judged anew.
  if (auto r = init_plain_file_handles(call.app, {*canonical}); !r) return fail(r.error());
  return Json(nullptr);
}

}  // namespace

fs::path path_from_input(const std::string& text) {
  gchar* host = nullptr;
  gchar* file = g_filename_from_uri(text.c_str(), &host, nullptr);
  // A URL naming another host is not turned into a local path; its text is kept as it stands.
  const bool local = file && (!host || std::string_view(host).empty() || std::string_view(host) == "localhost");
  fs::path out = local ? fs::path(file) : fs::path(text);
  g_free(file);
  g_free(host);
  return out;
}

// Tries the candidates in order under one lock. With {a.txt, b.md, c.md}, a.txt fails on its
// extension, b.md is registered and announced, and c.md is never looked at.
Result<void, PlainFileError> init_plain_file_handles(App& app, const std::vector<fs::path>& candidates) {
  if (candidates.empty()) return {};
  auto folder = app_folder(app);
  if (!folder) return std::unexpected(io_failure());
  if (!read_gate_enabled(*folder / kGateFileName)) return std::unexpected(PlainFileError{PlainFileErrorKind::GateOff});
  auto r = with_registry<bool>(app, [&](PlainFileRegistry& reg) -> Result<bool, PlainFileError> {
    PlainFileError last = io_failure();
    for (const auto& candidate : candidates) {
      auto opened = register_plain_file(reg, *folder, candidate);
      if (!opened) {
        last = opened.error();
        continue;
      }
      // The handle also stays in the unclaimed queue, so a window that was not listening yet can
      // still fetch the file with plain_file_take_unclaimed.
      app.emit_to("main", std::string(kOpenedEvent), opened_json(*opened));
      return true;
    }
    return std::unexpected(last);
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

// The plug-in's commands.
constexpr CommandEntry<CommandResult (*)(CommandCall&)> kCommands[] = {
    {"gate_get", gate_get},
    {"gate_set", gate_set},
    {"plain_file_read", read_command},
    {"plain_file_write", write_command},
    {"plain_file_save_copy", save_copy},
    {"plain_file_close", close_command},
    {"plain_file_take_unclaimed", take_unclaimed},
    {"plain_file_open_dialog", open_dialog},
    {"plain_file_resolve_path", resolve_path},
    {"plain_file_open_confirmed", open_confirmed},
};

}  // namespace zuvo::desktop::plain_file

namespace zuvo::desktop {

// Must run before the first command, since handlers that need the registry fail without it.
SetupStep plain_file_setup() {
  return [](App& app) -> Result<void, std::string> {
    app.manage(std::make_shared<plain_file::PlainFileRegistry>());
    return {};
  };
}

std::vector<std::string_view> plain_file_command_names() { return command_names(plain_file::kCommands); }

Dispatcher plain_file_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    const auto* handler = find_command(plain_file::kCommands, call.command);
    // An empty optional means the command is not in this table, as distinct from a command that
    // ran and failed.
    if (!handler) return std::nullopt;
    try {
      return (*handler)(call);
    } catch (...) {
      // An exception from a handler becomes an I/O error record instead of leaving the dispatcher.
      return CommandResult(std::unexpected(plain_file::plain_file_error_json(plain_file::io_failure())));
    }
  };
}

}  // namespace zuvo::desktop
