// note_image_export.
#include "desktop/plugins/note_image/commands.h"

#include <algorithm>
#include <array>

#include "core/command_args.h"
#include "core/command_table.h"
#include "core/destination_guard.h"
#include "desktop/runtime/logging.h"
#include "format/export_file.h"

namespace zuvo::desktop::note_image {
namespace {

constexpr std::string_view kLogTarget = "zuvo_desktop_lib::plugins::notes::image_export";

// The names match the enumerators and end up as "kind" in the error object. The switch has no
// default, so a compiler can warn when a new kind lacks a case; the return after it serves only
// values outside the enumerators.
std::string_view variant_name(NoteImageExportErrorKind k) {
  switch (k) {
    case NoteImageExportErrorKind::InvalidDestination: return "InvalidDestination";
    case NoteImageExportErrorKind::TargetAlreadyExists: return "TargetAlreadyExists";
    case NoteImageExportErrorKind::InvalidImage: return "InvalidImage";
    case NoteImageExportErrorKind::Io: return "Io";
    case NoteImageExportErrorKind::JoinFailure: return "JoinFailure";
  }
  return "Io";
}

// The log uses its own spelling, apart from the names in the error object. Io and JoinFailure
// share the default, so both are logged as "io_failure" while the caller still sees two kinds.
std::string_view log_name(NoteImageExportErrorKind k) {
  switch (k) {
    case NoteImageExportErrorKind::InvalidDestination: return "invalid_destination";
    case NoteImageExportErrorKind::TargetAlreadyExists: return "target_already_exists";
    case NoteImageExportErrorKind::InvalidImage: return "invalid_image";
    default: return "io_failure";
  }
}

NoteImageExportError fail(NoteImageExportErrorKind k) { return {k}; }

}  // namespace

Json note_image_error_json(const NoteImageExportError& e) {
  Json out = Json::object();
  out["kind"] = variant_name(e.kind);
  // Only Io carries a detail. For the other kinds the io field holds its default value and would
  // say nothing about the failure.
  if (e.kind == NoteImageExportErrorKind::Io) out["detail"] = {{"io_error_kind", io_failure_kind_name(e.io)}};
  return out;
}

bool is_supported_image(std::span<const std::uint8_t> b) {
  static constexpr std::array<std::uint8_t, 8> kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // The size test comes first because std::equal reads eight bytes from b without knowing where it
  // ends.
  if (b.size() >= 8 && std::equal(kPng.begin(), kPng.end(), b.begin())) return true;
  // Three bytes are enough for a match, and nothing after them is looked at, so a truncated
  // picture with the right start still passes.
  return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

Result<void, NoteImageExportError> write_note_image(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes, bool overwrite,
                                                    const std::vector<std::optional<std::filesystem::path>>& roots) {
  const auto parent = target.parent_path();
  std::error_code ec;
  // A bare name such as "a.png" has an empty parent and is refused instead of being resolved
  // against the working directory. The error_code overload makes a failed lookup read as false
  // rather than throw.
  if (parent.empty() || !std::filesystem::is_directory(parent, ec)) return std::unexpected(fail(NoteImageExportErrorKind::InvalidDestination));
  // A user-chosen file never lands among the application's own files.
  if (destination_in_vault_tree(target, roots) != DestinationVerdict::OutsideRoots)
    return std::unexpected(fail(NoteImageExportErrorKind::InvalidDestination));
  if (!is_supported_image(bytes)) return std::unexpected(fail(NoteImageExportErrorKind::InvalidImage));
  auto written = write_export_file(target, ByteView(bytes.data(), bytes.size()), overwrite);
  if (!written) {
    // An existing target is told apart from other write errors, so that the caller can tell it
    // from a disk problem; the rest are classified and returned as Io.
    if (written.error().kind == IoErrorKind::AlreadyExists) return std::unexpected(fail(NoteImageExportErrorKind::TargetAlreadyExists));
    return std::unexpected(NoteImageExportError{NoteImageExportErrorKind::Io, classify_io_error(written.error())});
  }
  return {};
}

// The plug-in's one command.
constexpr std::string_view kCommandNames[] = {"note_image_export"};

std::vector<std::string_view> note_image_command_names() { return command_names(kCommandNames); }

std::optional<CommandResult> note_image_command(CommandCall& call) {
  if (!table_has(kCommandNames, call.command)) return std::nullopt;
  // The pointer is null both when the arguments are not an object and when the key is absent, so
  // one test below covers the two, along with an explicit JSON null.
  const Json* bytes = call.args.is_object() && call.args.contains("imageBytes") ? &call.args["imageBytes"] : nullptr;
  if (!bytes || bytes->is_null())
    return CommandResult(std::unexpected(invalid_args(call, "imageBytes", "command note_image_export missing required key imageBytes")));
  if (!bytes->is_array()) return CommandResult(std::unexpected(invalid_args(call, "imageBytes", invalid_type_reason(ArgType::Sequence))));
  std::vector<std::uint8_t> image;
  image.reserve(bytes->size());
  for (const auto& b : *bytes) {
    // Negative numbers, fractions such as 1.0 and non-numbers stop here. 256 gets through and is
    // caught by the range test after it.
    if (!b.is_number_unsigned() && !(b.is_number_integer() && b.get<std::int64_t>() >= 0))
      return CommandResult(std::unexpected(invalid_args(call, "imageBytes", "invalid value: expected u8")));
    const auto v = b.get<std::uint64_t>();
    // The test must precede the narrowing cast, which would turn 256 into 0 and alter the image
    // without an error.
    if (v > 255) return CommandResult(std::unexpected(invalid_args(call, "imageBytes", "invalid value: expected u8")));
    image.push_back(static_cast<std::uint8_t>(v));
  }
  auto target = arg_string(call, "targetPath");
  if (!target) return CommandResult(std::unexpected(target.error()));
  auto overwrite = arg_bool(call, "overwrite");
  if (!overwrite) return CommandResult(std::unexpected(overwrite.error()));
  // Result needs a starting value here; the call in the try block either replaces it or throws.
  Result<void, NoteImageExportError> r = std::unexpected(fail(NoteImageExportErrorKind::JoinFailure));
  // Anything thrown while the roots are gathered or the file is written is turned into JoinFailure
  // here, and that path returns before the log call below.
  try {
    r = write_note_image(*target, image, *overwrite, export_protected_roots(call.app));
  } catch (...) {
    return CommandResult(std::unexpected(note_image_error_json(fail(NoteImageExportErrorKind::JoinFailure))));
  }
  if (!r) {
    log_event(LogLevel::Error, kLogTarget, "",
              {{"event", "note_image_export_failed"}, {"error_kind", std::string(log_name(r.error().kind))}});
    return CommandResult(std::unexpected(note_image_error_json(r.error())));
  }
  return CommandResult(Json(nullptr));
}

}  // namespace zuvo::desktop::note_image
