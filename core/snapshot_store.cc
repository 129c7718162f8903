// The snapshot store and the pre-overwrite capture.
#include "core/snapshot_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/log.h"
#include "core/paths.h"
#include "protocol/hex.h"
#include "protocol/secure.h"

namespace zuvo {
namespace {

// Stores copies of note files under names that carry both the note and the capture time, so
// listing, coalescing and pruning all work from directory entries alone. A capture resolves the
// folder, looks at the newest copy unless forced, writes a file under a freshly drawn id and then
// prunes that note. Deleting and pruning go through the same listing, whose newest-first order the
// coalescing check depends on. No state is kept in memory between calls; the folder is the only
// shared state. Capture failures are logged and turned into an outcome, while the lower file
// functions return their IoError.
constexpr std::string_view kNoteSuffix = ".zuv";
constexpr std::string_view kPurgeTarget = "zuvo_core::plugins::notes::commands";

struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir) ::closedir(dir);
  }
};

std::string kind_name(const IoError& e) { return std::string(io_failure_kind_name(classify_io_error(e))); }

// A fresh version 7 id at `ms`: 48 time bits, then 74 random bits.
std::optional<std::string> draw_snapshot_id(uint64_t ms) {
  VaultId id;
  std::array<uint8_t, 10> tail{};
  // Without random bytes no id is made, because two captures in the same millisecond differ only
  // in these bits.
  if (!secure_random(tail)) return std::nullopt;
  // The time goes in most significant byte first, so 0x0123456789AB becomes 01 23 45 67 89 AB.
  // uuid_v7_time_ms reads it back in that order, and ids in one letter case then sort as text by
  // time.
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  std::copy(tail.begin(), tail.end(), id.bytes.begin() + 6);
  // The version and variant marks go in after the random copy, which would overwrite them. They
  // take 4 and 2 bits of the 80 drawn, leaving 74 random; without the 7 here,
  // parse_snapshot_file_name would reject the file's name.
  id.bytes[6] = static_cast<uint8_t>(0x70 | (id.bytes[6] & 0x0F));
  id.bytes[8] = static_cast<uint8_t>(0x80 | (id.bytes[8] & 0x3F));
  return vault_id_to_string(id);
}

}  // namespace

// ---------------------------------------------------------------- names

std::optional<std::array<uint8_t, 16>> parse_uuid_text(std::string_view s) {
  // Length alone picks the form: 45 is the 9-character prefix plus 36, and 38 is 36 plus two
  // braces. Both are cut down to the hyphenated 36, so a wrapped id without hyphens fails the
  // checks below.
  if (s.size() == 45) {
    if (!s.starts_with("urn:uuid:")) return std::nullopt;
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    s = s.substr(1, 36);
  }
  const bool hyphenated = s.size() == 36;
  if (!hyphenated && s.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> out{};
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_digit_value(s[i]);
    if (v < 0) return std::nullopt;
    // Digits are counted by n, apart from the text position i, because hyphens take up positions
    // but no bits. For "7f" at the start, n = 0 sets the byte to 0x70 and n = 1 fills it to 0x7f.
    out[n / 2] = static_cast<uint8_t>(out[n / 2] | (n % 2 == 0 ? v << 4 : v));
    ++n;
  }
  return out;
}

bool is_uuid_v7(std::string_view text) {
  auto u = parse_uuid_text(text);
  return u && ((*u)[6] >> 4) == 7;
}

uint64_t uuid_v7_time_ms(const std::array<uint8_t, 16>& u) {
  uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | u[i];
  return ms;
}

std::string snapshot_file_name(std::string_view note_id, std::string_view snapshot_id) {
  std::string name;
  // The 6 is the two-character separator plus the four-character suffix.
  name.reserve(note_id.size() + snapshot_id.size() + 6);
  name.append(note_id).append(SNAPSHOT_NAME_SEPARATOR).append(snapshot_id).append(kNoteSuffix);
  return name;
}

std::optional<SnapshotNameParts> parse_snapshot_file_name(std::string_view name) {
  if (!name.ends_with(kNoteSuffix)) return std::nullopt;
  name.remove_suffix(kNoteSuffix.size());
  // UUID text has no underscore, so the first separator is the only one a valid name can have. A
  // further one ends up in the snapshot piece and fails the UUID check.
  const size_t sep = name.find(SNAPSHOT_NAME_SEPARATOR);
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view note = name.substr(0, sep), snap = name.substr(sep + SNAPSHOT_NAME_SEPARATOR.size());
  if (!is_uuid_v7(note) || !is_uuid_v7(snap)) return std::nullopt;
  return SnapshotNameParts{std::string(note), std::string(snap)};
}

// ---------------------------------------------------------------- folders and files

Result<Path, IoError> resolve_snapshots_dir(const Path& vault_root) {
  struct stat st {};
  // The root must already be there: only the snapshots folder is made on demand, so a capture for
  // a vault that is gone fails here.
  if (::stat(vault_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(io_error(IoErrorKind::NotFound, kVaultRootDoesNotExist));
  const Path dir = vault_root / kSnapshotsDirName;
  TRY_VOID(fs_sync::create_vault_dir(vault_root, dir));
  return dir;
}

std::optional<Path> sibling_notes_dir(const Path& snapshots_dir) {
  const Path parent = snapshots_dir.parent_path();
  // A bare folder name has an empty parent and the filesystem root is its own parent; neither has
  // a folder beside it to answer.
  if (parent.empty() || parent == snapshots_dir) return std::nullopt;
  return parent / kNotesDirName;
}

Result<Path, IoError> write_snapshot_file(const Path& snapshots_dir, std::string_view note_id,
                                          std::string_view snapshot_id, ByteView bytes) {
  const Path path = snapshots_dir / snapshot_file_name(note_id, snapshot_id);
  TRY_VOID(write_file_atomic(path, bytes, false));
  return path;
}

Result<std::vector<SnapshotEntry>, IoError> read_snapshot_dir(const Path& snapshots_dir, std::string_view note_id) {
  std::vector<SnapshotEntry> out;
  DirCloser d{::opendir(snapshots_dir.c_str())};
  if (!d.dir) {
    if (errno == ENOENT) return out;
    return std::unexpected(io_error_from_errno(errno, "snapshot dir listing failed"));
  }
  // The note piece is compared first, so only this note's names are parsed
  // and looked at further.
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each pass so that a value left by an earlier call cannot turn a normal end into
    // an error.
    errno = 0;
    const struct dirent* ent = ::readdir(d.dir);
    if (!ent) {
      if (errno != 0) return std::unexpected(io_error_from_errno(errno, "snapshot dir listing failed"));
      break;
    }
    const std::string_view name(ent->d_name);
    // The match is on text, not on UUID value: the same note id in another letter case or form
    // does not match, although the parser accepts both spellings.
    if (name.size() <= note_id.size() || !name.starts_with(note_id) ||
        name.substr(note_id.size()).substr(0, SNAPSHOT_NAME_SEPARATOR.size()) != SNAPSHOT_NAME_SEPARATOR)
      continue;
    auto parts = parse_snapshot_file_name(name);
    if (!parts || parts->note_id != note_id) continue;
    struct stat st {};
    // The lookup goes through the open directory, and a symbolic link is measured as itself, not
    // as its target.
    if (::fstatat(::dirfd(d.dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since the listing read it
      return std::unexpected(io_error_from_errno(errno, "snapshot dir listing failed"));
    }
    // The dereference needs no check, as parse_snapshot_file_name has already parsed this piece as
    // a version 7 UUID. The time has to be taken before the id is moved into the entry below.
    const uint64_t at = uuid_v7_time_ms(*parse_uuid_text(parts->snapshot_id));
    out.push_back(SnapshotEntry{snapshots_dir / name, std::move(parts->snapshot_id), at,
                                static_cast<uint64_t>(st.st_size)});
  }
  // readdir gives no useful order. The capture takes the front entry as the newest, and the id
  // text settles equal times so that repeated listings agree.
  std::stable_sort(out.begin(), out.end(), [](const SnapshotEntry& a, const SnapshotEntry& b) {
    if (a.captured_at_ms != b.captured_at_ms) return a.captured_at_ms > b.captured_at_ms;
    return a.snapshot_uuid > b.snapshot_uuid;
  });
  return out;
}

namespace {

// Removes one file; one already gone is fine.
Result<void, IoError> remove_snapshot(const Path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(io_error_from_errno(errno, "snapshot removal failed"));
  return {};
}

}  // namespace

// Files removed before a failure stay removed; a later call lists the folder afresh and carries on
// with what is left.
Result<size_t, IoError> delete_note_snapshot_files(const Path& snapshots_dir, std::string_view note_id) {
  const auto entries = TRY(read_snapshot_dir(snapshots_dir, note_id));
  for (const auto& e : entries) TRY_VOID(remove_snapshot(e.path));
  return entries.size();
}

Result<size_t, IoError> prune_snapshots(const Path& snapshots_dir, std::string_view note_id, uint64_t now_ms,
                                        const SnapshotRetentionPolicy& policy) {
  const auto entries = TRY(read_snapshot_dir(snapshots_dir, note_id));
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  pairs.reserve(entries.size());
  // The pairs are built in the order of the entries, so each selected position names the same
  // snapshot in both lists.
  for (const auto& e : entries) pairs.emplace_back(e.captured_at_ms, e.size_bytes);
  const auto selected = select_snapshots_to_prune(pairs, now_ms, policy);
  for (size_t i : selected) TRY_VOID(remove_snapshot(entries[i].path));
  return selected.size();
}

// ---------------------------------------------------------------- capture

uint64_t system_unix_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives a negative count, which the unsigned cast would turn into
  // a time far in the future.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

SnapshotCaptureOutcome capture_pre_overwrite_snapshot(const Path& vault_root, std::string_view note_id, ByteView bytes,
                                                      uint64_t now_ms, bool force, const SnapshotClock& clock) {
  auto dir = resolve_snapshots_dir(vault_root);
  if (!dir) {
    log_event(LogLevel::Warn, kSnapshotStoreTarget,
              {{"message", "snapshot dir create failed (best-effort; note save unaffected)"},
               {"stage", "snapshot_mkdir"},
               {"io_failure_kind", kind_name(dir.error())}});
    return SnapshotFailed{};
  }
  if (!force) {
    // A failed listing does not stop the capture: it is treated like a note with no snapshots, so
    // an extra copy is preferred to a missing one.
    auto listed = read_snapshot_dir(*dir, note_id);
    if (listed && !listed->empty()) {
      const uint64_t newest = listed->front().captured_at_ms;
      // A newest snapshot dated after now_ms counts as age 0 and so falls within the window. With
      // the newest at 1,000,000, a call at 1,299,999 is skipped and one at 1,300,000 captures.
      const uint64_t age = now_ms > newest ? now_ms - newest : 0;
      if (age < SNAPSHOT_COALESCE_WINDOW_MS) {
        log_event(LogLevel::Debug, kSnapshotStoreTarget,
                  {{"message", "snapshot skipped: within window"}, {"stage", "snapshot_coalesced"}});
        return SnapshotSkipped{};
      }
    }
  }
  // The id's time comes from the clock, while the window and the pruning use now_ms. An empty
  // clock falls back to the system time, since calling an empty std::function throws.
  auto snapshot_id = draw_snapshot_id(clock ? clock() : system_unix_ms());
  Result<Path, IoError> written = snapshot_id ? write_snapshot_file(*dir, note_id, *snapshot_id, bytes)
                                              : std::unexpected(io_error(IoErrorKind::Other, "no random source"));
  if (!written) {
    log_event(LogLevel::Warn, kSnapshotStoreTarget,
              {{"message", "snapshot write failed (best-effort; note save unaffected)"},
               {"stage", "snapshot_write"},
               {"io_failure_kind", kind_name(written.error())}});
    return SnapshotFailed{};
  }
  log_event(LogLevel::Debug, kSnapshotStoreTarget,
            {{"message", "pre-overwrite snapshot captured"}, {"stage", "snapshot_created"}});
  // Pruning follows the write so that the new file counts towards the limits. If it fails, the
  // outcome is still a capture, because the copy is already on disk.
  if (auto pruned = prune_snapshots(*dir, note_id, now_ms, DEFAULT_SNAPSHOT_RETENTION); !pruned)
    log_event(LogLevel::Warn, kSnapshotStoreTarget,
              {{"message", "snapshot prune scan failed (best-effort; snapshot already written)"},
               {"stage", "snapshot_prune"},
               {"io_failure_kind", kind_name(pruned.error())}});
  return SnapshotCaptured{std::move(*snapshot_id)};
}

bool capture_snapshot_failed(const Path& vault_root, std::string_view note_id, ByteView bytes, uint64_t now_ms,
                             bool force, const SnapshotClock& clock) {
  return std::holds_alternative<SnapshotFailed>(
      capture_pre_overwrite_snapshot(vault_root, note_id, bytes, now_ms, force, clock));
}

bool flush_note_snapshot(const Path& notes_dir, std::string_view note_id, uint64_t now_ms, const SnapshotClock& clock) {
  auto bytes = fs_sync::read_file(notes_dir / (std::string(note_id) + std::string(kNoteSuffix)));
  if (!bytes) return false;
  const Path root = notes_dir.parent_path();
  // The note was read but there is no vault root to store under, so this reports a snapshot that
  // was due and not taken.
  if (root.empty() || root == notes_dir) return true;
  return capture_snapshot_failed(root, note_id, *bytes, now_ms, true, clock);
}

std::optional<std::vector<std::pair<std::string, std::string>>> capture_snapshots_for_notes(
    const Path& vault_root, const std::vector<std::string>& note_ids, uint64_t now_ms, const SnapshotClock& clock) {
  std::vector<std::pair<std::string, std::string>> out;
  const Path notes = vault_root / kNotesDirName;
  for (const auto& id : note_ids) {
    auto bytes = fs_sync::read_file(notes / (id + std::string(kNoteSuffix)));
    if (!bytes) return std::nullopt;
    auto outcome = capture_pre_overwrite_snapshot(vault_root, id, *bytes, now_ms, true, clock);
    // Forced captures never answer SnapshotSkipped, so an outcome without an id here can only be a
    // failure.
    auto* captured = std::get_if<SnapshotCaptured>(&outcome);
    if (!captured) return std::nullopt;
    out.emplace_back(id, std::move(captured->snapshot_uuid));
  }
  return out;
}

// The path is joined directly, not through resolve_snapshots_dir, so a purge does not create the
// folder it is about to empty.
Result<size_t, IoError> purge_snapshots_in(const Path& vault_root, std::string_view note_id) {
  return delete_note_snapshot_files(vault_root / kSnapshotsDirName, note_id);
}

void purge_note_snapshots(const Path& notes_dir, std::string_view note_id, Hooks& hooks) {
  const Path root = notes_dir.parent_path();
  if (root.empty() || root == notes_dir) return;
  // The removal goes through the hooks, so the host decides how it is done. A count of zero is
  // logged nowhere.
  auto removed = hooks.purge_snapshots(root, note_id);
  if (!removed) {
    log_event(LogLevel::Warn, kPurgeTarget,
              {{"message", "snapshot purge on delete failed (best-effort)"},
               {"stage", "snapshot_purge"},
               {"io_failure_kind", kind_name(removed.error())}});
  } else if (*removed > 0) {
    const std::string count = std::to_string(*removed);
    log_event(LogLevel::Debug, kPurgeTarget,
              {{"message", "purged note snapshots on delete"}, {"stage", "snapshot_purge"}, {"removed", count}});
  }
}

}  // namespace zuvo
