// The view manifest reader.
#include "desktop/plugins/prefs/import.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "desktop/runtime/files.h"
#include "protocol/json_reader.h"

namespace zuvo::desktop::prefs_manifest {
namespace {

using Json = nlohmann::ordered_json;
using K = ViewManifestErrorKind;

// The members a manifest may hold. One that deserialize_saved_view learns to read must be added
// here too, or it is refused as UnknownKey. Keep the size equal to the list: spare slots would be
// empty views and would admit a member named "".
constexpr std::array<std::string_view, 14> kMembers = {
    "id",        "name",    "view_type", "filters",      "sort",    "group_by", "lanes",
    "columns",   "card_size", "image",   "image_aspect_ratio", "version", "write_fields", "template"};

std::unexpected<ViewManifestError> refuse(K kind, std::string detail = {}) {
  return std::unexpected(ViewManifestError{kind, std::move(detail)});
}

// The four characters JSON counts as white space. std::isspace would also let through vertical tab
// and form feed.
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string_view view_manifest_error_name(ViewManifestErrorKind kind) {
  switch (kind) {
    case K::ReservedWriteField: return "ReservedWriteField";
    case K::VersionRequired: return "VersionRequired";
    case K::TooLarge: return "TooLarge";
    case K::Malformed: return "Malformed";
    case K::MissingField: return "MissingField";
    case K::WrongType: return "WrongType";
    case K::Unrepresentable: return "Unrepresentable";
    case K::UnknownKey: return "UnknownKey";
  }
  return "Malformed";
}

Json view_manifest_error_json(const ViewManifestError& error) {
  Json e = Json::object();
  e["kind"] = std::string(view_manifest_error_name(error.kind));
  if (error.kind == K::UnknownKey || error.kind == K::ReservedWriteField) e["detail"] = error.detail;
  return e;
}

// The order of checks decides the answer when several things are wrong: size, syntax, trailing
// text, object, unknown members, field types, version, reserved fields. A manifest with a stray
// member and no version, for example, answers UnknownKey.
Result<SavedView, ViewManifestError> parse_view_manifest(ByteView bytes) {
  if (bytes.size() > kManifestMaxBytes) return refuse(K::TooLarge);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  StrictJsonReader reader{text};
  // Bounds nesting, so that a small file of many open brackets cannot drive the reader arbitrarily
  // deep.
  reader.max_depth = 64;
  auto value = parse_strict_json_value(reader);
  if (!value) return refuse(K::Malformed);
  // The reader stops after the first value, at `pos`. A closing newline passes; a second value or
  // any other text after it is Malformed.
  if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(reader.pos), text.end(), json_space))
    return refuse(K::Malformed);
  if (!value->is_object()) return refuse(K::WrongType);
  bool has_version = false;
  for (const auto& [name, member] : value->as_object()) {
    if (std::find(kMembers.begin(), kMembers.end(), name) == kMembers.end()) return refuse(K::UnknownKey, name);
    has_version = has_version || name == "version";
  }
  auto view = deserialize_saved_view(*value);
  if (!view) {
    // Each case has to return, because the code below dereferences `view`.
    switch (view.error()) {
      case EmbeddedReadError::Malformed: return refuse(K::Malformed);
      case EmbeddedReadError::MissingField: return refuse(K::MissingField);
      case EmbeddedReadError::WrongType: return refuse(K::WrongType);
      case EmbeddedReadError::Unrepresentable: return refuse(K::Unrepresentable);
    }
  }
  // Asked only now, so a missing or mistyped field elsewhere is reported ahead of a missing
  // version.
  if (!has_version) return refuse(K::VersionRequired);
  // Names are compared exactly, case included, and the first reserved one in the list is the one
  // reported.
  for (const auto& field : view->write_fields)
    if (field == "archived" || field == "deleted" || field == "trashed") return refuse(K::ReservedWriteField, field);
  return std::move(*view);
}

// The parser's record is nested whole, for example
// {"kind":"Invalid","detail":{"reason":{"kind":"UnknownKey","detail":"foo"}}}.
Json view_manifest_read_error_json(const ViewManifestReadError& error) {
  Json e = Json::object();
  switch (error.kind) {
    case ViewManifestReadError::Kind::Unreadable:
      e["kind"] = "Unreadable";
      e["detail"] = Json{{"io_error_kind", std::string(io_failure_kind_name(error.io))}};
      break;
    case ViewManifestReadError::Kind::Invalid:
      e["kind"] = "Invalid";
      e["detail"] = Json{{"reason", view_manifest_error_json(error.reason)}};
      break;
    case ViewManifestReadError::Kind::JoinFailure: e["kind"] = "JoinFailure"; break;
  }
  return e;
}

Result<SavedView, ViewManifestReadError> read_view_manifest_file(const std::filesystem::path& path) {
  // Takes the errno value as an argument, so it must be read directly after the failing call,
  // before another call can change it.
  const auto unreadable = [](int err) {
    ViewManifestReadError e;
    e.kind = ViewManifestReadError::Kind::Unreadable;
    e.io = classify_io_error(io_error_from_errno(err, "view manifest read"));
    return std::unexpected(e);
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable(errno);
  // The spare byte reveals an oversized file without asking for its size: 65,536 bytes read means
  // it fits, 65,537 makes the parser answer TooLarge. That reaches the caller as Invalid, not
  // Unreadable.
  Bytes bytes(kManifestMaxBytes + 1);
  auto got = read_up_to_and_close(fd, bytes.data(), bytes.size());
  if (!got) return unreadable(got.error());
  // Cuts the buffer to what was read; otherwise the zero bytes behind it would be parsed as
  // trailing text.
  bytes.resize(*got);
  auto view = parse_view_manifest(bytes);
  if (!view) {
    ViewManifestReadError e;
    e.kind = ViewManifestReadError::Kind::Invalid;
    e.reason = std::move(view.error());
    return std::unexpected(std::move(e));
  }
  return std::move(*view);
}

}  // namespace zuvo::desktop::prefs_manifest
