// The snapshot store: whole byte copies of a note's sealed file, kept in the
// vault's flat "snapshots" folder beside "notes", and the capture that runs
// before a note file is replaced.
//
//   {root}/snapshots/{note id}__{snapshot id}.zuv
//
// Both ids are UUIDs of version 7 in hyphenated lowercase form; the snapshot
// id's 48-bit time field is the capture time, and nothing else is stored
// about a snapshot: no index, no side record. A snapshot file is written
// once (the write refuses an existing name) and never rewritten, so the
// store holds no lock. Every function here is synchronous file work for the
// blocking-task runner; none opens a snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hooks.h"
#include "core/snapshot_policy.h"
#include "core/vault_io.h"
#include "format/vault_io.h"
#include "protocol/result.h"

namespace zuvo {

inline constexpr std::string_view kSnapshotsDirName = "snapshots";
inline constexpr std::string_view SNAPSHOT_NAME_SEPARATOR = "__";
// The coalescing window of unforced captures.
inline constexpr uint64_t SNAPSHOT_COALESCE_WINDOW_MS = 300'000;
inline constexpr std::string_view kSnapshotStoreTarget = "zuvo_core::snapshot_store";

struct SnapshotEntry {
  Path path;
  std::string snapshot_uuid;  // as it stands in the file name
  uint64_t captured_at_ms = 0;
  uint64_t size_bytes = 0;
};

struct SnapshotNameParts {
  std::string note_id;
  std::string snapshot_id;
};

// ---- names

// A UUID in one of the four standard text forms (32 digits, hyphenated,
// hyphenated in braces, "urn:uuid:" + hyphenated; either case) as its bytes.
std::optional<std::array<uint8_t, 16>> parse_uuid_text(std::string_view text);
// parse_uuid_text succeeds and the version nibble is 7.
bool is_uuid_v7(std::string_view text);
// The Unix-millisecond time field of a version 7 UUID.
uint64_t uuid_v7_time_ms(const std::array<uint8_t, 16>& uuid);
// "{note}__{snapshot}.zuv", from the texts as given.
std::string snapshot_file_name(std::string_view note_id, std::string_view snapshot_id);
// The inverse: both pieces must be version 7 UUIDs; answered as written.
std::optional<SnapshotNameParts> parse_snapshot_file_name(std::string_view name);

// ---- folders and files

// {root}/snapshots, created when missing; a root that is not an existing
// directory is NotFound "vault root does not exist".
Result<Path, IoError> resolve_snapshots_dir(const Path& vault_root);
// The "notes" folder beside a snapshots folder.
std::optional<Path> sibling_notes_dir(const Path& snapshots_dir);
// Writes a new snapshot file; an existing one is AlreadyExists, untouched.
Result<Path, IoError> write_snapshot_file(const Path& snapshots_dir, std::string_view note_id,
                                          std::string_view snapshot_id, ByteView bytes);
// One note's snapshots, newest first (time, then id text, descending). A
// missing folder is an empty list; other names are skipped.
Result<std::vector<SnapshotEntry>, IoError> read_snapshot_dir(const Path& snapshots_dir, std::string_view note_id);
// Removes every snapshot of a note; answers the number handled (files
// already gone count). The first other failure stops it.
Result<size_t, IoError> delete_note_snapshot_files(const Path& snapshots_dir, std::string_view note_id);
// Removes what `policy` selects at `now_ms`; the number handled.
Result<size_t, IoError> prune_snapshots(const Path& snapshots_dir, std::string_view note_id, uint64_t now_ms,
                                        const SnapshotRetentionPolicy& policy);

// The blocking jobs, owning copies of their inputs.
struct snapshot_list_job {
  Path snapshots_dir;
  std::string note_id;
  Result<std::vector<SnapshotEntry>, IoError> operator()() const { return read_snapshot_dir(snapshots_dir, note_id); }
};
struct snapshot_prune_job {
  Path snapshots_dir;
  std::string note_id;
  uint64_t now_ms = 0;
  Result<size_t, IoError> operator()() const {
    return prune_snapshots(snapshots_dir, note_id, now_ms, DEFAULT_SNAPSHOT_RETENTION);
  }
};

// ---- capture

// The clock from which a new snapshot id takes its time (Unix ms). The
// system clock unless a host runs on a clock of its own.
using SnapshotClock = std::function<uint64_t()>;
uint64_t system_unix_ms();

// Keeps `bytes` as a new snapshot unless `force` is off and the note's
// newest snapshot is younger than the coalescing window at `now_ms`, then
// prunes the note with the default policy. Never fails its caller: a
// failure is logged and answered as SnapshotFailed.
SnapshotCaptureOutcome capture_pre_overwrite_snapshot(const Path& vault_root, std::string_view note_id, ByteView bytes,
                                                      uint64_t now_ms, bool force,
                                                      const SnapshotClock& clock = system_unix_ms);
// True only for SnapshotFailed.
bool capture_snapshot_failed(const Path& vault_root, std::string_view note_id, ByteView bytes, uint64_t now_ms,
                             bool force, const SnapshotClock& clock = system_unix_ms);

// A forced capture of the note's file as it is on disk; true when one
// should have been taken and was not (no file: false).
bool flush_note_snapshot(const Path& notes_dir, std::string_view note_id, uint64_t now_ms,
                         const SnapshotClock& clock = system_unix_ms);

// Forced captures of several notes in order: (note id, snapshot id) each,
// or nothing as soon as one cannot be read or captured (earlier snapshots
// stay on disk).
std::optional<std::vector<std::pair<std::string, std::string>>> capture_snapshots_for_notes(
    const Path& vault_root, const std::vector<std::string>& note_ids, uint64_t now_ms,
    const SnapshotClock& clock = system_unix_ms);

// The purge job of a deleted note: the hooks remove its snapshots; the
// outcome is logged, never answered.
void purge_note_snapshots(const Path& notes_dir, std::string_view note_id, Hooks& hooks);

// The desktop's purge_snapshots: {root}/snapshots, a missing folder 0.
Result<size_t, IoError> purge_snapshots_in(const Path& vault_root, std::string_view note_id);

}  // namespace zuvo
