// The view manifest export job.
#include "desktop/plugins/prefs/export.h"

#include "core/destination_guard.h"
#include "core/log.h"
#include "desktop/plugins/prefs/import.h"
#include "format/export_file.h"

namespace zuvo::desktop::prefs_manifest {
namespace {

using Json = nlohmann::ordered_json;
using K = ViewManifestExportError::Kind;

// `io` matters for K::Io alone; the error record leaves it out for every other kind.
std::unexpected<ViewManifestExportError> refuse(K kind, IoFailureKind io = IoFailureKind::Other) {
  return std::unexpected(ViewManifestExportError{kind, io});
}

// Called only after a verdict other than OutsideRoots. That case is listed to keep the switch
// complete and shares the closing return.
std::string_view refusal_name(DestinationVerdict v) {
  switch (v) {
    case DestinationVerdict::NoParentDirectory: return "ParentNotADirectory";
    case DestinationVerdict::Undecidable: return "Unresolvable";
    case DestinationVerdict::InsideRoot: return "InsideRoot";
    case DestinationVerdict::OutsideRoots: break;
  }
  return "Unresolvable";
}

}  // namespace

// Coarser than the error record: Io and JoinFailure both read "io_failure" here, and the class of
// an Io error is not part of the name.
std::string_view view_manifest_export_event_kind(K kind) {
  switch (kind) {
    case K::InvalidDestination: return "invalid_destination";
    case K::TargetAlreadyExists: return "target_already_exists";
    case K::TooLarge: return "too_large";
    case K::Io:
    case K::JoinFailure: break;
  }
  return "io_failure";
}

Json view_manifest_export_error_json(const ViewManifestExportError& error) {
  Json e = Json::object();
  switch (error.kind) {
    case K::InvalidDestination: e["kind"] = "InvalidDestination"; break;
    case K::TargetAlreadyExists: e["kind"] = "TargetAlreadyExists"; break;
    case K::TooLarge: e["kind"] = "TooLarge"; break;
    case K::Io:
      e["kind"] = "Io";
      e["detail"] = Json{{"io_error_kind", std::string(io_failure_kind_name(error.io))}};
      break;
    case K::JoinFailure: e["kind"] = "JoinFailure"; break;
  }
  return e;
}

// Size is checked before destination, so an oversized view aimed at a protected folder answers
// TooLarge. 65,536 bytes still pass, 65,537 do not. The target is not written until both checks
// hold.
Result<void, ViewManifestExportError> write_view_manifest(const std::filesystem::path& target, const SavedView& view,
                                                          bool overwrite,
                                                          const std::vector<std::optional<std::filesystem::path>>& roots) {
  const JsonBuffer manifest = saved_view_canonical_json(view);
  if (manifest.size() > kManifestMaxBytes) return refuse(K::TooLarge);
  const DestinationVerdict verdict = destination_in_vault_tree(target, roots);
  // Everything but a clear OutsideRoots refuses, so a path that cannot be decided counts as
  // forbidden. The caller sees InvalidDestination for all of these; the verdict's name appears
  // only in the log.
  if (verdict != DestinationVerdict::OutsideRoots) {
    log_event(LogLevel::Error, "zuvo_desktop_lib::plugins::prefs::export",
              {{"message", "view manifest destination refused"}, {"event", "view_manifest_export_failed"},
               {"stage", "dest_check"}, {"error_kind", refusal_name(verdict)}});
    return refuse(K::InvalidDestination);
  }
  // The byte view borrows from `manifest`, which must outlive this call.
  auto written = write_export_file(
      target, ByteView(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()), overwrite);
  if (!written) {
    // An existing target gets its own kind so that the caller can tell it from a disk failure; the
    // rest are classed and sent as Io.
    if (written.error().kind == IoErrorKind::AlreadyExists) return refuse(K::TargetAlreadyExists);
    return refuse(K::Io, classify_io_error(written.error()));
  }
  return {};
}

}  // namespace zuvo::desktop::prefs_manifest
