// The sweep and the usage walk, on descriptors.
#include "core/vault_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "core/log.h"
#include "core/test_kill_switch.h"

namespace zuvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSweepTarget = "zuvo_core::vault_sweep";

IoError os_error(int err) { return io_error_from_errno(err, "vault sweep"); }

void record(std::vector<RemovalRecord>& records, const fs::path& path, int err) {
  records.push_back(RemovalRecord{path, err == 0 ? std::nullopt : std::optional<IoError>(os_error(err))});
}

int open_dir_at(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names in an open folder; an entry that cannot be read adds a record.
std::vector<std::string> names_in(int fd, const fs::path& path, std::vector<RemovalRecord>& records, bool* opened) {
  std::vector<std::string> names;
  int dup = ::dup(fd);
  DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
  *opened = d != nullptr;
  if (!d) {
    if (dup >= 0) ::close(dup);
    record(records, path, errno);
    return names;
  }
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) record(records, path, errno);
      break;
    }
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

void remove_entry_at(int parent, const std::string& name, const fs::path& path, std::vector<RemovalRecord>& records);

// Everything inside the open folder `fd`, but what `keep` names.
void remove_children(int fd, const fs::path& path, std::vector<RemovalRecord>& records, const SweepKeep& keep = {}) {
  bool opened = false;
  const auto names = names_in(fd, path, records, &opened);
  test_hold_point_blocking("vault_sweep_listed");
  for (const auto& name : names)
    if (!keep || !keep(name)) remove_entry_at(fd, name, path / name, records);
}

void remove_entry_at(int parent, const std::string& name, const fs::path& path, std::vector<RemovalRecord>& records) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return record(records, path, errno);
  if (!S_ISDIR(st.st_mode)) return record(records, path, ::unlinkat(parent, name.c_str(), 0) == 0 ? 0 : errno);
  int fd = open_dir_at(parent, name.c_str());
  if (fd < 0) return record(records, path, errno);  // a link swapped in: ELOOP, not followed
  remove_children(fd, path, records);
  ::close(fd);
  record(records, path, ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno);
}

void add_usage(int fd, DirUsage& usage, const SweepKeep& skip = {}) {
  int dup = ::dup(fd);
  DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (!d) {
    if (dup >= 0) ::close(dup);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == ".." || (skip && skip(n))) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++usage.entries;
    if (S_ISDIR(st.st_mode)) {
      int child = open_dir_at(fd, e->d_name);
      if (child >= 0) {
        add_usage(child, usage);
        ::close(child);
      }
      continue;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    usage.bytes = size > std::numeric_limits<uint64_t>::max() - usage.bytes ? std::numeric_limits<uint64_t>::max()
                                                                             : usage.bytes + size;
  }
  ::closedir(d);
}

}  // namespace

SweepOutcome vault_sweep_unlink(const fs::path& root, bool keep_root, const SweepKeep& keep_entry) {
  std::vector<RemovalRecord> records;
  if (keep_root) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      record(records, root, errno);
    } else {
      remove_children(fd, root, records, keep_entry);
      ::close(fd);
    }
  } else {
    const fs::path parent = root.has_parent_path() ? root.parent_path() : fs::path(".");
    int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd < 0) record(records, root, errno);
    else {
      remove_entry_at(pfd, root.filename().string(), root, records);
      ::close(pfd);
    }
  }
  SweepOutcome outcome;
  for (const auto& r : records) {
    if (!r.error) {
      ++outcome.removed;
      continue;
    }
    const IoFailureKind kind = classify_io_error(*r.error);
    outcome.failure_kinds.push_back(kind);
    log_event(LogLevel::Warn, kSweepTarget,
              {{"message", "vault sweep unlink failed"}, {"stage", "unlink_blob"},
               {"io_failure_kind", io_failure_kind_name(kind)}});
  }
  return outcome;
}

std::optional<DirUsage> measure_dir_usage(const fs::path& folder, const SweepKeep& skip_entry) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DirUsage usage;
  add_usage(fd, usage, skip_entry);
  ::close(fd);
  return usage;
}

std::optional<uint64_t> repair_sweep_outcome(SweepOutcome outcome) {
  if (outcome.failure_kinds.empty()) return std::nullopt;
  return outcome.failure_kinds.size();
}

}  // namespace zuvo
