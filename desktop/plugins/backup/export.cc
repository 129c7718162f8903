// The two blocking steps of a backup export.
#include "desktop/plugins/backup/export.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "protocol/utf8.h"

namespace zuvo::desktop::backup {
namespace fs = std::filesystem;
namespace {

using CE = BackupContainerErrorKind;
using XE = BackupExportErrorKind;

BackupExportError export_error(XE kind, zuvo::IoFailureKind io = zuvo::IoFailureKind::Other) { return {kind, io}; }

// The default branch takes the remaining kinds, so a blob whose length changed between the passes
// (LengthMismatch) reaches the caller as VerifyFailed.
BackupExportError map_container_error(const BackupContainerError& e) {
  switch (e.kind) {
    case CE::TooManyEntries:
    case CE::IndexTooLarge:
    case CE::EntryTooLarge: return export_error(XE::MemberTooLarge);
    case CE::Cancelled: return export_error(XE::Cancelled);
    case CE::Io: return export_error(XE::Io, classify_io_error(e.io));
    default: return export_error(XE::VerifyFailed);
  }
}

// Files that are absent are left out of the plan without an error; only vault.meta is required, by
// backup_export_worker.
constexpr std::string_view kStoreFiles[] = {
    "vault.meta",        "vault.prefs",       "vault.dictionary",   "vault.themes",       "vault.attachments",
    "vault.chats",       "vault.agent-memory", "vault.personality", "vault.member-names", "vault.device-bindings",
};
// The flag marks entries whose content is left for the second pass. Only attachments are deferred;
// the other folders are copied in the first pass.
constexpr std::pair<std::string_view, bool> kFolders[] = {
    {"notes", false}, {"snapshots", false}, {"attachments", true}, {"chats", false}, {"memories", false},
};

// Uses stat, so a link to a regular file counts here, unlike the entries inside the folders.
bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A folder's regular files (links and folders skipped) that name a kind.
Result<void, BackupExportError> gather_folder(const fs::path& vault_dir, std::string_view folder, bool blob,
                                              std::vector<PlannedBackupEntry>& out) {
  const fs::path dir = vault_dir / folder;
  struct stat st {};
  // An absent folder, or a link in its place, adds no entries and is not an error.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(export_error(XE::Io, classify_io_error(io_error_from_errno(errno, "list folder"))));
  for (;;) {
    // readdir returns null both at the end and on failure. Clearing errno before each call is what
    // tells the two apart.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      // Saved first because closedir may overwrite errno.
      int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(export_error(XE::Io, classify_io_error(io_error_from_errno(err, "read folder"))));
      return {};
    }
    std::string_view file = ent->d_name;
    if (file == "." || file == ".." || !is_valid_utf8(file)) continue;
    struct stat fst {};
    if (::fstatat(::dirfd(d), ent->d_name, &fst, AT_SYMLINK_NOFOLLOW) != 0) {
      // Only an entry gone since the listing may be left out; any other
      // failure would make a backup that silently lacks it.
      int err = errno;
      if (err == ENOENT) continue;
      ::closedir(d);
      return std::unexpected(export_error(XE::Io, classify_io_error(io_error_from_errno(err, "read folder entry"))));
    }
    if (!S_ISREG(fst.st_mode)) continue;
    std::string name = std::string(folder) + "/" + std::string(file);
    // Names that match no entry kind are dropped here, since write_backup_container would reject
    // the whole plan with UnknownEntryKind.
    if (!classify_backup_entry(name)) continue;
    out.push_back(PlannedBackupEntry{std::move(name), dir / std::string(file), blob});
  }
}

// Strictly earlier: nanoseconds decide only when the seconds are equal, and equal times give
// false.
bool before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Leftovers of interrupted exports into this folder (their own pattern
// only): every one of this destination, and those of other backups of the
// same kind that were last written before this export began, since an
// export killed part-way under a name carrying the minute is never run
// again. A failure to remove one is ignored.
void sweep_own_tmp(const fs::path& destination, const struct timespec& started) {
  const std::string ext = destination.extension().string();
  std::error_code ec;
  // The error_code forms keep a folder that cannot be listed from throwing; the sweep just ends
  // and the export goes on.
  for (auto it = fs::directory_iterator(destination.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto target = atomic_tmp_target(name);
    if (!target) continue;
    const bool same = *target == destination.filename().string();
    // An empty extension never matches, otherwise a destination without one would claim the
    // leftovers of every other name without one.
    const bool same_kind = !ext.empty() && fs::path(std::string(*target)).extension() == ext;
    if (!same && !same_kind) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // For destination a.zuvo-backup, a leftover of that name goes whatever its age, while one of
    // b.zuvo-backup goes only if last written before `started`. A newer one may belong to an
    // export still running.
    if (same || before(st.st_mtim, started)) ::unlink(it->path().c_str());
  }
}

}  // namespace

// Indexed by the enumerator's value, so the names must stay in the order of BackupExportErrorKind
// and a new kind needs its name here.
const char* backup_export_error_name(BackupExportErrorKind kind) {
  static constexpr const char* kNames[] = {"VaultNotFound", "InvalidDestination", "MemberTooLarge", "VerifyFailed",
                                           "AuthOperationInProgress", "Io", "Cancelled", "JoinFailure"};
  return kNames[static_cast<size_t>(kind)];
}

// The detail object is present for Io only; other kinds carry just their name.
Json serialize_backup_export_error(const BackupExportError& error) {
  Json e = Json::object();
  e["kind"] = backup_export_error_name(error.kind);
  if (error.kind == XE::Io) e["detail"] = Json{{"io_error_kind", std::string(io_failure_kind_name(error.io))}};
  return e;
}

Json serialize_backup_counts(const BackupCounts& c) {
  Json j = Json::object();
  j["members"] = c.members;
  j["bytes"] = c.bytes;
  j["notes"] = c.notes;
  j["snapshots"] = c.snapshots;
  j["attachments"] = c.attachments;
  j["prefs_included"] = c.prefs_included;
  return j;
}

bool is_backup_tmp_of(const fs::path& destination, std::string_view file_name) {
  auto target = atomic_tmp_target(file_name);
  return target && *target == destination.filename().string();
}

// First step: checks both paths, gathers the plan, then writes everything but the blobs. The
// result owns the open temporary file and has to be passed to finish_backup_export; dropping it
// instead deletes the file.
Result<StagedBackup, BackupExportError> backup_export_worker(const fs::path& vault_dir, const fs::path& destination,
                                                             const ContainerObserver& observer) {
  // The clock file times are stamped from, so a file another export makes
  // after this moment is never older than it.
  struct timespec started {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &started);
  if (!is_regular(vault_dir / "vault.meta")) return std::unexpected(export_error(XE::VaultNotFound));
  const fs::path parent = destination.parent_path();
  struct stat st {};
  // A bare file name has an empty parent path and is refused, so the destination has to include
  // its folder.
  if (parent.empty() || destination.filename().empty() || ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(export_error(XE::InvalidDestination));
  std::vector<PlannedBackupEntry> planned;
  for (auto name : kStoreFiles)
    if (is_regular(vault_dir / name)) planned.push_back(PlannedBackupEntry{std::string(name), vault_dir / name, false});
  for (const auto& [folder, blob] : kFolders) TRY_VOID(gather_folder(vault_dir, folder, blob, planned));
  // Has to run before the new temporary file is created, because the sweep removes every leftover
  // of this destination regardless of age.
  sweep_own_tmp(destination, started);
  // The temporary file sits beside the destination, so the final rename stays within one folder.
  auto tmp = tmp_sibling_path(destination);
  if (!tmp) return std::unexpected(export_error(XE::Io, classify_io_error(tmp.error())));
  auto staged = write_backup_container(*tmp, std::move(planned), observer);
  if (!staged) return std::unexpected(map_container_error(staged.error()));
  return std::move(*staged);
}

// Second step: fills in the blobs, reads the finished file back and only then replaces the
// destination. A failure before the rename leaves an earlier backup of that name as it was.
Result<BackupCounts, BackupExportError> finish_backup_export(StagedBackup staged, const fs::path& destination,
                                                             const ContainerObserver& observer) {
  // Copied now because `staged` is moved away on the next line and the path is still needed for
  // verifying, renaming and cleaning up.
  const fs::path tmp = staged.tmp_path;
  auto written = write_backup_container_blobs(std::move(staged));
  if (!written) return std::unexpected(map_container_error(written.error()));
  // Once the blob pass has succeeded, no destructor removes the temporary file any more, so each
  // later failure must return through here.
  auto drop = [&](BackupExportError e) {
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  };
  Result<std::vector<BackupIndexEntry>, BackupContainerError> verified;
  {
    // The inner scope ends the life of `file` before the rename or the cleanup.
    auto file = BackupFile::open(tmp);
    if (!file) return drop(export_error(XE::Io, classify_io_error(file.error())));
    verified = verify_backup_container(*file, observer);
  }
  if (!verified) return drop(map_container_error(verified.error()));
  // Compares the records read back from disk with those gathered while writing, so a file that is
  // consistent in itself but differs from what was written is refused too.
  if (*verified != *written) return drop(export_error(XE::VerifyFailed));
  if (auto r = rename_replace(tmp, destination, true); !r) return drop(export_error(XE::Io, classify_io_error(r.error())));
  BackupCounts counts;
  for (const auto& e : *verified) {
    // Sums entry sizes, without header and index. A vault.meta of 100 bytes, a vault.prefs of 50
    // and one note of 30 give bytes 180, members 3, notes 1 and prefs_included true.
    counts.bytes += e.size;
    ++counts.members;
    // The dereference relies on the first pass having refused names without a kind, and on these
    // records being equal to the written ones.
    switch (*classify_backup_entry(e.name)) {
      case BackupEntryKind::Note: ++counts.notes; break;
      case BackupEntryKind::Snapshot: ++counts.snapshots; break;
      case BackupEntryKind::AttachmentBlob: ++counts.attachments; break;
      case BackupEntryKind::VaultPrefs: counts.prefs_included = true; break;
      default: break;
    }
  }
  return counts;
}

}  // namespace zuvo::desktop::backup
