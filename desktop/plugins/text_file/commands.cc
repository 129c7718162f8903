/*
 * Exports text to, and imports it from, calendar files outside the protected folders. Each command
 * reads its arguments, copies them with the protected roots into a job, and waits while the job
 * runs through run_blocking. The two job functions do the checks and file access and know nothing
 * of commands or logging. Their results pass through one helper that writes the log event and
 * builds the answer, except that an import whose job could not be joined answers directly. Both
 * directions share the same extension rule, root check and size limit.
 */
#include "desktop/plugins/text_file/commands.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "core/destination_guard.h"
#include "core/task.h"
#include "desktop/host/command_table.h"
#include "desktop/runtime/core_loop.h"
#include "desktop/runtime/files.h"
#include "desktop/runtime/logging.h"
#include "format/export_file.h"
#include "protocol/ascii.h"
#include "protocol/utf8.h"

namespace zuvo::desktop::text_file {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "zuvo_desktop_lib::plugins::text_file::commands";
using K = TextFileErrorKind;

std::unexpected<TextFileError> fail(K kind, zuvo::IoFailureKind io = zuvo::IoFailureKind::Other) {
  return std::unexpected(TextFileError{kind, io});
}

// An existing target becomes its own kind, so the caller can tell it from other I/O failures; the
// rest keep only their class.
std::unexpected<TextFileError> fail_io(const IoError& e) {
  if (e.kind == IoErrorKind::AlreadyExists) return fail(K::TargetAlreadyExists);
  return fail(K::Io, classify_io_error(e));
}

// An undecidable path or a missing parent folder counts as not allowed, just like a path inside a
// root. Import uses the same rule for its source as export does for its target.
bool allowed(const fs::path& path, const ProtectedRoots& roots) {
  return destination_in_vault_tree(path, roots) == DestinationVerdict::OutsideRoots;
}

// The final component as text, invalid sequences as U+FFFD.
std::string lossy_name(const fs::path& path) {
  // A file name on disk may hold any bytes, while the name goes out in a JSON string, which must
  // be Unicode.
  return lossy_utf8_per_byte(path.filename().string());
}

// Turns a job's result into the command's answer and logs it on the way. `failed_event` and
// `failed_level` count only on failure, `ok_event` and `bytes` only on success, so callers that
// know the outcome pass fillers for the others. A JoinFailure is answered but not logged.
CommandResult logged(Result<Json, TextFileError> r, std::string_view ok_event, std::string_view failed_event,
                     LogLevel failed_level, size_t bytes) {
  if (!r) {
    if (r.error().kind != K::JoinFailure)
      log_event(failed_level, kTarget, "",
                {{"event", std::string(failed_event)},
                 {"error_kind", std::string(text_file_error_log_name(r.error().kind))}});
    return std::unexpected(text_file_error_json(r.error()));
  }
  log_event(LogLevel::Info, kTarget, "", {{"event", std::string(ok_event)}, {"bytes", static_cast<uint64_t>(bytes)}});
  return std::move(*r);
}

}  // namespace

// The enumerator's value is the index, so the names must stay in enumerator order. A new kind
// needs an entry at its place both here and in the log names below; a missing one would read past
// the array.
std::string_view text_file_error_name(TextFileErrorKind kind) {
  static constexpr std::string_view kNames[] = {"InvalidDestination", "TargetAlreadyExists", "TooLarge",
                                                "NotUtf8",            "Io",                  "JoinFailure"};
  return kNames[static_cast<size_t>(kind)];
}

std::string_view text_file_error_log_name(TextFileErrorKind kind) {
  static constexpr std::string_view kNames[] = {"invalid_destination", "target_already_exists", "too_large",
                                                "not_utf8",            "io_failure",            "join_failure"};
  return kNames[static_cast<size_t>(kind)];
}

Json text_file_error_json(const TextFileError& e) {
  Json j = Json::object();
  j["kind"] = text_file_error_name(e.kind);
  if (e.kind == K::Io) j["detail"] = Json{{"io_error_kind", io_failure_kind_name(e.io)}};
  return j;
}

// Looks at the last extension only, in any letter case: "plan.ICS" and "a.b.ics" pass,
// "plan.ics.txt" does not. A bare ".ics" fails, as its dot at position 0 marks a hidden file
// without an extension.
bool has_calendar_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext.size() != 3) return false;
  return ascii_lower(ext) == "ics";
}

// Checks come before any write, size first: too much content for a wrongly named target answers
// TooLarge, not InvalidDestination.
Result<void, TextFileError> export_text_file_job(const fs::path& target, const std::string& content, bool overwrite,
                                                 const ProtectedRoots& roots) {
  if (content.size() > kTextFileLimit) return fail(K::TooLarge);
  // A wrong extension and a protected folder give the same kind, so neither the caller nor the log
  // can tell them apart.
  if (!has_calendar_extension(target) || !allowed(target, roots)) return fail(K::InvalidDestination);
  auto w = write_export_file(target, ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()),
                             overwrite);
  if (!w) return fail_io(w.error());
  return {};
}

Result<ImportedTextFile, TextFileError> import_text_file_job(const fs::path& source, const ProtectedRoots& roots) {
  if (!has_calendar_extension(source) || !allowed(source, roots)) return fail(K::InvalidDestination);
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile; O_NOCTTY stops a terminal
  // device at this path from becoming the controlling terminal.
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail_io(io_error_from_errno(errno, "open"));
  std::string bytes;
  // One byte more than the limit, so that a full buffer proves the file too large: exactly
  // kTextFileLimit bytes pass, one more is refused.
  bytes.resize(kTextFileLimit + 1);
  auto got = read_up_to_and_close(fd, bytes.data(), bytes.size());
  if (!got) return fail_io(io_error_from_errno(got.error(), "read"));
  if (*got > kTextFileLimit) return fail(K::TooLarge);
  bytes.resize(*got);
  // Must follow the size check. Text cut off at the buffer's end could stop inside a character and
  // be reported as NotUtf8 instead of TooLarge.
  if (!is_valid_utf8(bytes)) return fail(K::NotUtf8);
  return ImportedTextFile{lossy_name(source), std::move(bytes)};
}

}  // namespace zuvo::desktop::text_file

namespace zuvo::desktop {

namespace {

CommandResult export_text_file_command(CommandCall& call) {
  using namespace text_file;
  auto content = arg_string(call, "content");
  if (!content) return CommandResult(std::unexpected(content.error()));
  auto target = arg_string(call, "targetPath");
  if (!target) return CommandResult(std::unexpected(target.error()));
  auto overwrite = arg_bool(call, "overwrite");
  if (!overwrite) return CommandResult(std::unexpected(overwrite.error()));
  // Taken before `content` is moved into the job, since the log event needs the size afterwards.
  const size_t bytes = content->size();
  auto job = [target = fs::path(*target), content = std::move(*content), overwrite = *overwrite,
              roots = export_protected_roots(call.app)]() { return export_text_file_job(target, content, overwrite, roots); };
  auto joined = run_to_end(run_blocking(std::move(job)));
  // Folds three outcomes into one result for the log helper: no join, success as JSON null, and
  // the job's own error.
  Result<Json, TextFileError> r = !joined ? Result<Json, TextFileError>(fail(K::JoinFailure))
                                 : *joined ? Result<Json, TextFileError>(Json(nullptr))
                                           : Result<Json, TextFileError>(std::unexpected(joined->error()));
  return CommandResult(logged(std::move(r), "text_file_exported", "text_file_export_failed", LogLevel::Error, bytes));
}

CommandResult import_text_file_command(CommandCall& call) {
  using namespace text_file;
  auto target = arg_string(call, "targetPath");
  if (!target) return CommandResult(std::unexpected(target.error()));
  auto job = [source = fs::path(*target), roots = export_protected_roots(call.app)]() {
    return import_text_file_job(source, roots);
  };
  auto joined = run_to_end(run_blocking(std::move(job)));
  // Answers directly; the log helper would write no event for this kind anyway.
  if (!joined) return CommandResult(std::unexpected(text_file_error_json({K::JoinFailure})));
  // This branch is a failure for certain, so the success event's name stays empty and the byte
  // count is 0.
  if (!*joined) return CommandResult(logged(std::unexpected(joined->error()), "", "text_file_import_failed", LogLevel::Warn, 0));
  // Read before the content is moved into the answer; after the move the string's size is no
  // longer reliable.
  const size_t bytes = (*joined)->content.size();
  Json out = Json::object();
  out["name"] = (*joined)->name;
  out["content"] = std::move((*joined)->content);
  // A success for certain, so the failure name and level passed here go unused.
  return CommandResult(logged(std::move(out), "text_file_imported", "", LogLevel::Warn, bytes));
}

// Feeds both the name list and the dispatcher below, so the two cannot drift apart.
constexpr CommandEntry<CallHandler> kCommands[] = {
    {"export_text_file", export_text_file_command},
    {"import_text_file", import_text_file_command},
};

}  // namespace

std::vector<std::string_view> text_file_command_names() { return command_names(kCommands); }

Dispatcher text_file_dispatcher() { return table_dispatcher(kCommands); }

}  // namespace zuvo::desktop
