// The plain-file gate, path check, text rules, atomic replacement and the
// handle operations.
#include "desktop/plugins/plain_file/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/vault_io.h"
#include "protocol/ascii.h"
#include "protocol/hex.h"
#include "protocol/json_reader.h"
#include "protocol/utf8.h"

namespace zuvo::desktop::plain_file {
namespace {

// Opens, reads and saves Markdown files through numeric handles, behind an on/off gate kept in a
// small JSON file. Registration checks the path, reads the file and records its canonical path and
// line-end style. Callers see text with LF line ends plus a hash of the raw bytes, and a write
// must bring that hash back, so a file changed in between is a conflict and is not overwritten.
// Saves restore the recorded line ends and go through a temporary file and a rename. The functions
// take no lock themselves: whoever shares a registry between threads must hold its lock around
// each call.
Result<std::string, IoError> read_whole(const fs::path& path) {
  auto bytes = TRY(fs_sync::read_file(path));
  return std::string(bytes.begin(), bytes.end());
}

IoError from_ec(const std::error_code& ec) { return io_error_from_errno(ec.value(), ec.message()); }

// The file name as text; none when missing or not valid UTF-8.
std::optional<std::string> file_name_text(const fs::path& p) {
  std::string name = p.filename().string();
  // Names end up in JSON answers, so bytes that are not UTF-8 count as no name.
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

PlainFileError io_failure(IoFailureKind kind) { return {PlainFileErrorKind::Io, kind}; }
PlainFileError io_failure(const IoError& error) { return io_failure(classify_io_error(error)); }

std::string_view plain_file_error_name(PlainFileErrorKind kind) {
  switch (kind) {
    case PlainFileErrorKind::GateOff: return "gate_off";
    case PlainFileErrorKind::UnsupportedExtension: return "unsupported_extension";
    case PlainFileErrorKind::NotAFile: return "not_a_file";
    case PlainFileErrorKind::NotUtf8: return "not_utf8";
    case PlainFileErrorKind::TooLarge: return "too_large";
    case PlainFileErrorKind::Conflict: return "conflict";
    case PlainFileErrorKind::UnknownHandle: return "unknown_handle";
    case PlainFileErrorKind::Io: return "io";
  }
  // Reached only by a value outside the enumerators.
  return "io";
}

Json plain_file_error_json(const PlainFileError& error) {
  Json out = Json::object();
  out["kind"] = plain_file_error_name(error.kind);
  // Only the Io kind carries a detail; for the others the kind says everything.
  if (error.kind == PlainFileErrorKind::Io) out["detail"] = {{"io_error_kind", io_failure_kind_name(error.io)}};
  return out;
}

Json gate_error_json(IoFailureKind kind) {
  Json out = Json::object();
  // Gate errors spell the kind "Io", while plain-file errors use "io"; the two records are not
  // interchangeable.
  out["kind"] = "Io";
  out["detail"] = {{"io_error_kind", io_failure_kind_name(kind)}};
  return out;
}

// Reads the gate strictly: a missing file means on, but one that exists and cannot be read or
// parsed means off. So {"enabled":true} is on, while {}, {"enabled":1} and an empty file are off.
bool read_gate_enabled(const fs::path& gate_file) {
  auto text = read_whole(gate_file);
  if (!text) return text.error().kind == IoErrorKind::NotFound;
  if (!is_valid_utf8(*text)) return false;
  JsonReader r(*text);
  if (!r.begin_object()) return false;
  std::optional<bool> enabled;
  for (;;) {
    auto member = r.next_member();
    if (!member) return false;
    // An empty member marks the end of the object; a parse error was handled just above.
    if (!*member) break;
    if (**member == "enabled") {
      // A repeated "enabled" turns the gate off, even when both values are true, rather than
      // letting one of them win.
      if (enabled) return false;
      auto v = r.read_bool();
      if (!v) return false;
      enabled = *v;
    } else if (!r.skip_value()) {
      return false;
    }
  }
  // Anything after the closing brace makes the file invalid, and so off.
  if (!r.at_end()) return false;
  return enabled.value_or(false);
}

Result<void, IoFailureKind> write_enabled_flag_file(const fs::path& gate_file, bool enabled) {
  // The app-data folder may not exist yet when the gate is first set.
  if (auto made = fs_sync::create_dir_all(gate_file.parent_path()); !made)
    return std::unexpected(classify_io_error(made.error()));
  const std::string text = enabled ? R"({"enabled":true})" : R"({"enabled":false})";
  auto written = write_file_atomic(
      gate_file, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
  if (!written) return std::unexpected(classify_io_error(written.error()));
  return {};
}

bool has_markdown_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".md" is refused. "notes.MD" passes
  // and "a.md.txt" does not, as only the last suffix counts.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view raw_ext = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(raw_ext)) return false;
  const std::string ext = ascii_lower(raw_ext);
  return ext == "md" || ext == "markdown";
}

// Checks run from cheap to costly, and the first failure decides the error. With the gate off,
// nothing about the candidate is revealed, not even whether it exists.
Result<fs::path, PlainFileError> check_open_path(const fs::path& app_data, const fs::path& candidate) {
  if (!read_gate_enabled(app_data / kGateFileName)) return std::unexpected(PlainFileError{PlainFileErrorKind::GateOff});
  if (!has_markdown_extension(candidate))
    return std::unexpected(PlainFileError{PlainFileErrorKind::UnsupportedExtension});
  std::error_code ec;
  // Resolves symbolic links, so later reads and writes use the real file and two links to one file
  // yield the same path.
  fs::path canonical = fs::canonical(candidate, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::unexpected(PlainFileError{PlainFileErrorKind::NotAFile});
    return std::unexpected(io_failure(from_ec(ec)));
  }
  if (!fs::is_regular_file(canonical, ec)) return std::unexpected(PlainFileError{PlainFileErrorKind::NotAFile});
  // Checked again on the resolved path: a link "notes.md" may point at "data.txt".
  if (!has_markdown_extension(canonical))
    return std::unexpected(PlainFileError{PlainFileErrorKind::UnsupportedExtension});
  const auto size = fs::file_size(canonical, ec);
  if (ec) return std::unexpected(io_failure(from_ec(ec)));
  // A file of exactly kMaxOpenBytes is still accepted.
  if (size > kMaxOpenBytes) return std::unexpected(PlainFileError{PlainFileErrorKind::TooLarge});
  return canonical;
}

// True only when there is at least one LF and each LF follows a CR: "a\r\nb\r\n" is true, while
// "a\r\nb\n" and text without line ends are false.
bool crlf_line_ends(std::string_view raw) {
  bool any = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\n') continue;
    if (i == 0 || raw[i - 1] != '\r') return false;
    any = true;
  }
  return any;
}

// Only CR LF pairs: a lone CR is the file's own byte, and a save of the
// text must give it back unchanged.
std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a CR only directly before an LF. In "\r\r\n" the first CR stays and the second goes,
    // leaving "\r\n", which to_disk_form turns back into "\r\r\n".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// Callers pass the bytes as they are on disk, before newline conversion, so a change of line ends
// alone also counts as a change.
std::string base_hash(std::string_view raw) {
  return sha256_hex(ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

// Expects text in the LF form that normalize_newlines gives, since it puts a CR before every LF.
std::string to_disk_form(std::string_view content, bool crlf) {
  if (!crlf) return std::string(content);
  std::string out;
  out.reserve(content.size() + content.size() / 16);
  for (char c : content) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

Result<void, PlainFileError> replace_file_atomic(const fs::path& target, std::string_view bytes,
                                                 std::optional<fs::perms> mode) {
  const fs::path folder = target.parent_path();
  const auto name = file_name_text(target);
  if (folder.empty() || !name) return std::unexpected(PlainFileError{PlainFileErrorKind::NotAFile});
  std::optional<PlainFileError> last;
  // Up to 16 temporary names are tried; a name left by an earlier run is skipped, not reused.
  for (int n = 0; n < 16; ++n) {
    // The temporary file sits beside the target because a rename cannot cross file systems.
    const fs::path tmp = folder / ("." + *name + "." + std::to_string(::getpid()) + "-" + std::to_string(n) + ".zuvo-tmp");
    // O_EXCL makes creation fail if the name exists, so no other file is truncated. The file
    // starts readable by its owner only and stays so when no mode is given.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(io_failure(io_error_from_errno(errno, "create")));
    }
    // Callers build the error before calling this, so errno is read before close and unlink can
    // change it.
    auto fail = [&](const IoError& e) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(io_failure(e));
    };
    // fchmod is not subject to the umask, unlike the mode given to open. It runs before the
    // content is written.
    if (mode && ::fchmod(fd, static_cast<mode_t>(*mode) & 07777) != 0) return fail(io_error_from_errno(errno, "chmod"));
    if (auto w = write_all(fd, ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())); !w)
      return fail(w.error());
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (::fsync(fd) != 0) return fail(io_error_from_errno(errno, "fsync"));
    ::close(fd);
    if (auto moved = rename_replace(tmp, target, true); !moved) {
      ::unlink(tmp.c_str());
      // A failed rename is retried under the next name, and the last such error is reported if all
      // attempts fail.
      last = io_failure(moved.error());
      continue;
    }
    return {};
  }
  return std::unexpected(last.value_or(io_failure()));
}

Json opened_json(const OpenedPlainFile& file) {
  Json out = Json::object();
  out["handle"] = file.handle;
  out["name"] = file.name;
  out["content"] = file.content;
  out["baseHash"] = file.base_hash;
  return out;
}

Result<OpenedPlainFile, PlainFileError> register_plain_file(PlainFileRegistry& registry, const fs::path& app_data,
                                                            const fs::path& candidate) {
  const fs::path path = TRY(check_open_path(app_data, candidate));
  auto raw = read_whole(path);
  if (!raw) return std::unexpected(io_failure(raw.error()));
  const bool crlf = crlf_line_ends(*raw);
  // Every check that can fail comes before the registry is touched, so a refused file leaves no
  // entry and no queued handle.
  if (!is_valid_utf8(*raw)) return std::unexpected(PlainFileError{PlainFileErrorKind::NotUtf8});
  std::string content = normalize_newlines(*raw);
  const auto name = file_name_text(path);
  if (!name) return std::unexpected(PlainFileError{PlainFileErrorKind::NotAFile});
  std::uint64_t handle = 0;
  // Matches on the canonical path: opening a file again gives back its existing handle.
  auto same = std::find_if(registry.entries.begin(), registry.entries.end(),
                           [&](const auto& e) { return e.second.path == path; });
  if (same != registry.entries.end()) {
    handle = same->first;
    same->second.crlf = crlf;
    // Already queued handles are not added twice, or the file would be handed over twice.
    if (std::find(registry.unclaimed.begin(), registry.unclaimed.end(), handle) == registry.unclaimed.end())
      registry.unclaimed.push_back(handle);
  } else {
    // Closing does not lower the counter, so a closed handle is not given to another file.
    handle = ++registry.next_handle;
    registry.entries[handle] = PlainFileEntry{path, crlf};
    registry.unclaimed.push_back(handle);
  }
  return OpenedPlainFile{handle, *name, std::move(content), base_hash(*raw)};
}

Result<PlainFileContent, PlainFileError> read_plain_file(PlainFileRegistry& registry, std::uint64_t handle) {
  auto it = registry.entries.find(handle);
  if (it == registry.entries.end()) return std::unexpected(PlainFileError{PlainFileErrorKind::UnknownHandle});
  auto raw = read_whole(it->second.path);
  if (!raw) return std::unexpected(io_failure(raw.error()));
  const bool crlf = crlf_line_ends(*raw);
  if (!is_valid_utf8(*raw)) return std::unexpected(PlainFileError{PlainFileErrorKind::NotUtf8});
  // The style is stored only once the text proved valid, and later saves follow what the file
  // looked like at this read.
  it->second.crlf = crlf;
  return PlainFileContent{normalize_newlines(*raw), base_hash(*raw)};
}

Result<std::string, PlainFileError> write_plain_file(PlainFileRegistry& registry, std::uint64_t handle,
                                                     std::string_view content, std::string_view expected_base) {
  auto it = registry.entries.find(handle);
  if (it == registry.entries.end()) return std::unexpected(PlainFileError{PlainFileErrorKind::UnknownHandle});
  const fs::path& path = it->second.path;
  auto current = read_whole(path);
  if (!current) {
    // A file that has vanished is a conflict, so a save does not silently recreate it.
    if (current.error().kind == IoErrorKind::NotFound) return std::unexpected(PlainFileError{PlainFileErrorKind::Conflict});
    return std::unexpected(io_failure(current.error()));
  }
  if (base_hash(*current) != expected_base) return std::unexpected(PlainFileError{PlainFileErrorKind::Conflict});
  const std::string bytes = to_disk_form(content, it->second.crlf);
  std::error_code ec;
  // The new file replaces the old one, so the permissions must be copied over explicitly.
  const fs::file_status status = fs::status(path, ec);
  if (ec) return std::unexpected(io_failure(from_ec(ec)));
  TRY_VOID(replace_file_atomic(path, bytes, status.permissions()));
  return base_hash(bytes);
}

// Takes only the line-end style from the handle's entry; the handle goes on naming the original
// file.
Result<std::string, PlainFileError> save_plain_file_copy(PlainFileRegistry& registry, std::uint64_t handle,
                                                         std::string_view content, const fs::path& destination) {
  auto it = registry.entries.find(handle);
  if (it == registry.entries.end()) return std::unexpected(PlainFileError{PlainFileErrorKind::UnknownHandle});
  const auto name = file_name_text(destination);
  if (!name) return std::unexpected(PlainFileError{PlainFileErrorKind::NotAFile});
  const std::string bytes = to_disk_form(content, it->second.crlf);
  std::optional<fs::perms> mode;
  std::error_code ec;
  const fs::file_status status = fs::status(destination, ec);
  // An existing destination keeps its permissions; a new one has none to keep and gets the
  // temporary file's 0600.
  if (!ec) mode = status.permissions();
  else if (ec != std::errc::no_such_file_or_directory) return std::unexpected(io_failure(from_ec(ec)));
  TRY_VOID(replace_file_atomic(destination, bytes, mode));
  return *name;
}

Result<std::string, PlainFileError> handle_file_name(PlainFileRegistry& registry, std::uint64_t handle) {
  auto it = registry.entries.find(handle);
  if (it == registry.entries.end()) return std::unexpected(PlainFileError{PlainFileErrorKind::UnknownHandle});
  auto name = file_name_text(it->second.path);
  if (!name) return std::unexpected(PlainFileError{PlainFileErrorKind::NotAFile});
  return *name;
}

std::vector<OpenedPlainFile> take_unclaimed_files(PlainFileRegistry& registry) {
  // The queue is emptied first, so a file that cannot be read now is left out and not queued
  // again, though its entry stays.
  std::vector<std::uint64_t> queue = std::exchange(registry.unclaimed, {});
  std::vector<OpenedPlainFile> out;
  for (std::uint64_t handle : queue) {
    // Reads from disk again, so the content and hash are current rather than those from
    // registration.
    auto content = read_plain_file(registry, handle);
    if (!content) continue;
    auto name = handle_file_name(registry, handle);
    if (!name) continue;
    out.push_back(OpenedPlainFile{handle, std::move(*name), std::move(content->content), std::move(content->base_hash)});
  }
  return out;
}

void close_plain_file(PlainFileRegistry& registry, std::uint64_t handle) {
  registry.entries.erase(handle);
  // Also leaves the queue, so a file closed before it was claimed is not handed over later.
  std::erase(registry.unclaimed, handle);
}

}  // namespace zuvo::desktop::plain_file
