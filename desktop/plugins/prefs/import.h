// Reading a view manifest back: the bounded file read and the strict parser
// that turns one saved view's canonical JSON into a SavedView, refusing
// unknown members, a missing version and reserved writable fields.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "format/vault_io.h"
#include "protocol/result.h"
#include "protocol/saved_view.h"

namespace zuvo::desktop::prefs_manifest {

inline constexpr size_t kManifestMaxBytes = 65'536;

enum class ViewManifestErrorKind : uint8_t {
  ReservedWriteField,
  VersionRequired,
  TooLarge,
  Malformed,
  MissingField,
  WrongType,
  Unrepresentable,
  UnknownKey,
};
struct ViewManifestError {
  ViewManifestErrorKind kind = ViewManifestErrorKind::Malformed;
  std::string detail;  // the member name of UnknownKey and ReservedWriteField
  bool operator==(const ViewManifestError&) const = default;
};
std::string_view view_manifest_error_name(ViewManifestErrorKind kind);
// {"kind"} and, for the two with a name, {"detail": name}.
nlohmann::ordered_json view_manifest_error_json(const ViewManifestError& error);

Result<SavedView, ViewManifestError> parse_view_manifest(ByteView bytes);

// Unreadable (its class), or Invalid (the parser's reason).
struct ViewManifestReadError {
  enum class Kind : uint8_t { Unreadable, Invalid, JoinFailure } kind = Kind::Unreadable;
  IoFailureKind io = IoFailureKind::Other;
  ViewManifestError reason;
};
nlohmann::ordered_json view_manifest_read_error_json(const ViewManifestReadError& error);

// Reads at most one byte more than the limit, then parses. Blocking.
Result<SavedView, ViewManifestReadError> read_view_manifest_file(const std::filesystem::path& path);

}  // namespace zuvo::desktop::prefs_manifest
