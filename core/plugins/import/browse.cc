// Plain-file browsing: canonical paths by realpath, links classified by
// lstat and their resolved target, files read only when regular.
#include "core/plugins/import/browse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/log.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/session/ids.h"
#include "core/task.h"
#include "protocol/hex.h"
#include "protocol/utf8.h"

namespace zuvo::importer {
namespace {

using json = nlohmann::ordered_json;
using K = BrowseErrorKind;
constexpr std::string_view kCommandsTarget = "zuvo_desktop_lib::plugins::importer::commands";

std::unexpected<BrowseError> fail(K k, IoFailureKind io = IoFailureKind::Other) {
  return std::unexpected(BrowseError{k, io});
}
IoFailureKind errno_kind(int err) { return classify_io_error(io_error_from_errno(err, "import read")); }

std::optional<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// Whether `path` is `dir` or lies below it (whole components).
bool is_within(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

struct Resolved {
  std::string root;
  std::string path;
};
std::optional<Resolved> resolve_import_path(const std::string& root, const std::string& path) {
  if (!root.starts_with('/') || !path.starts_with('/')) return std::nullopt;
  auto r = canonical(root);
  auto p = canonical(path);
  if (!r || !p || !is_within(*p, *r)) return std::nullopt;
  return Resolved{std::move(*r), std::move(*p)};
}

std::string debug_form(const BrowseError& e) {
  switch (e.kind) {
    case K::PathRejected: return "PathRejected";
    case K::NotUtf8: return "NotUtf8";
    case K::Io: return "Io { io_error_kind: " + std::string(io_failure_kind_name(e.io)) + " }";
  }
  return "Io";
}

template <typename T>
Result<T, BrowseError> logged(Result<T, BrowseError> r, const char* stage) {
  if (!r) {
    const std::string kind = debug_form(r.error());
    log_event(LogLevel::Warn, kCommandsTarget, {{"event", "import_read_failed"}, {"stage", stage}, {"kind", kind}});
  }
  return r;
}

json classify_link(const std::string& entry, const std::string& dir, const std::string& root, bool& is_dir) {
  is_dir = false;
  auto target = canonical(entry);
  if (!target) return json{{"status", "broken"}};
  if (!is_within(*target, root)) return json{{"status", "outside"}};
  if (is_within(*target, dir)) return json{{"status", "loop"}};
  struct stat st {};
  is_dir = ::stat(target->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  auto digest = sha256_digest(ByteView(reinterpret_cast<const uint8_t*>(target->data()), target->size()));
  return json{{"status", "followable"}, {"target_key", lower_hex(ByteView(digest.data(), 16))}};
}

Result<json, IoFailureKind> list_import_dir(const std::string& dir, const std::string& root) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(errno_kind(errno));
  json out = json::array();
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(errno_kind(err));
      return out;
    }
    std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      ::closedir(d);
      return std::unexpected(errno_kind(err));
    }
    json row{{"name", notes::lossy_utf8(raw)}, {"is_dir", false}, {"link", nullptr}};
    if (S_ISLNK(st.st_mode)) {
      bool target_dir = false;
      row["link"] = classify_link(dir + (dir == "/" ? "" : "/") + std::string(raw), dir, root, target_dir);
      row["is_dir"] = target_dir;
    } else {
      row["is_dir"] = S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(row));
  }
}

Result<std::string, BrowseError> read_import_text(const std::string& path) {
  // Non-blocking open, so a FIFO answers at once; only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(K::Io, errno_kind(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno;
    ::close(fd);
    return fail(K::Io, S_ISDIR(st.st_mode) ? errno_kind(EISDIR) : errno_kind(err != 0 ? err : EINVAL));
  }
  SecretBytes buffer(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == buffer.size()) buffer.resize(buffer.size() * 2);
    ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(K::Io, errno_kind(err));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string text(reinterpret_cast<const char*>(buffer.data()), used);
  buffer.clear();
  if (!is_valid_utf8(text)) {
    secure_wipe(text.data(), text.size());
    return fail(K::NotUtf8);
  }
  return text;
}

}  // namespace

json to_json(const BrowseError& e) {
  switch (e.kind) {
    case K::PathRejected: return json{{"kind", "PathRejected"}};
    case K::NotUtf8: return json{{"kind", "NotUtf8"}};
    case K::Io: return json{{"kind", "Io"}, {"io_error_kind", std::string(io_failure_kind_name(e.io))}};
  }
  return json{{"kind", "Io"}};
}

asio::awaitable<Result<json, BrowseError>> import_read_dir(std::string root, std::string path) {
  auto resolved = resolve_import_path(root, path);
  if (!resolved) co_return logged<json>(fail(K::PathRejected), "read_dir");
  auto job = [r = std::move(*resolved)]() { return list_import_dir(r.path, r.root); };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return logged<json>(fail(K::Io), "read_dir");
  if (!*joined) co_return logged<json>(fail(K::Io, joined->error()), "read_dir");
  co_return std::move(**joined);
}

asio::awaitable<Result<std::string, BrowseError>> import_read_file(std::string root, std::string path) {
  auto resolved = resolve_import_path(root, path);
  if (!resolved) co_return logged<std::string>(fail(K::PathRejected), "read_file");
  auto job = [p = std::move(resolved->path)]() { return read_import_text(p); };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return logged<std::string>(fail(K::Io), "read_file");
  co_return logged<std::string>(std::move(*joined), "read_file");
}

}  // namespace zuvo::importer
