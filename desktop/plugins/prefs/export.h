// Writing a view manifest: the view's canonical JSON, at most 64 KiB, at a
// path outside the application's own folders, published whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "format/vault_io.h"
#include "protocol/result.h"
#include "protocol/saved_view.h"

namespace zuvo::desktop::prefs_manifest {

struct ViewManifestExportError {
  enum class Kind : uint8_t { InvalidDestination, TargetAlreadyExists, TooLarge, Io, JoinFailure } kind;
  IoFailureKind io = IoFailureKind::Other;
};
nlohmann::ordered_json view_manifest_export_error_json(const ViewManifestExportError& error);
// "invalid_destination", "target_already_exists", "too_large", "io_failure".
std::string_view view_manifest_export_event_kind(ViewManifestExportError::Kind kind);

// The blocking job: encode, size, destination check (its refusal logged),
// then the write that leaves the target untouched or complete.
Result<void, ViewManifestExportError> write_view_manifest(const std::filesystem::path& target, const SavedView& view,
                                                          bool overwrite,
                                                          const std::vector<std::optional<std::filesystem::path>>& roots);

}  // namespace zuvo::desktop::prefs_manifest
