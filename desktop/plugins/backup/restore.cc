// The restore of a backup container into a new vault folder.
#include "desktop/plugins/backup/restore.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/command_args.h"
#include "core/task.h"
#include "core/vault_registry.h"
#include "protocol/utf8.h"
#include "protocol/vault_meta.h"

namespace zuvo::desktop::backup {
namespace fs = std::filesystem;
namespace {

using CE = BackupContainerErrorKind;
using RE = BackupRestoreErrorKind;

// This prefix is 17 characters long. restore_staging_name builds names from it and
// sweep_restore_staging recognises them by it, so both have to go on using the same text.
constexpr std::string_view kStagingPrefix = ".restore-staging-";

// The vault id is left empty here. The two places that report VaultAlreadyExists fill it in
// afterwards.
BackupRestoreError restore_error(RE kind, zuvo::IoFailureKind io = zuvo::IoFailureKind::Other) { return {kind, io, {}}; }

std::atomic<uint64_t> g_staging_counter{0};

// The first four bytes, to tell a newer generation from a stranger.
bool begins_with_future_magic(const fs::path& source) {
  auto f = BackupFile::open(source);
  // A file that can't be opened, or has fewer than four bytes, counts as not newer, so the caller
  // falls back to NotABackupFile.
  if (!f) return false;
  std::array<uint8_t, 4> magic{};
  if (!f->read_exact(magic.data(), magic.size())) return false;
  return is_future_backup_container(ByteView(magic.data(), magic.size()));
}

// Turns a container error into what the user is told. Only BadMagic needs `source`: the file is
// opened again to choose between a newer format and something that is no backup at all.
BackupRestoreError map_reader_error(const BackupContainerError& e, const fs::path& source) {
  switch (e.kind) {
    case CE::BadMagic:
      return restore_error(begins_with_future_magic(source) ? RE::FutureVersionBackup : RE::NotABackupFile);
    case CE::TooShort:
    case CE::UnsupportedVersion: return restore_error(RE::NotABackupFile);
    case CE::Cancelled: return restore_error(RE::Cancelled);
    case CE::Io: return restore_error(RE::Io, classify_io_error(e.io));
    // The file was recognised as a backup by the time any other kind arises, so the remaining
    // kinds all mean damaged contents.
    default: return restore_error(RE::DamagedBackup);
  }
}

// What the check hands on to the rest of the restore: the entries to extract, the names to leave
// out, and the vault id used to look for a collision.
struct CheckedBackup {
  std::vector<BackupIndexEntry> entries;
  std::vector<std::string> skipped;
  std::array<uint8_t, 16> meta_vault_id{};
};

// Runs on a blocking worker. Without `salvage` a verification error ends the restore; with it,
// damaged entries are listed in `skipped` and the others go on.
Result<CheckedBackup, BackupRestoreError> read_backup_for_restore(const fs::path& source, bool salvage,
                                                                  const ContainerObserver& observer) {
  CheckedBackup out;
  {
    auto file = BackupFile::open(source);
    if (!file) return std::unexpected(restore_error(RE::Io, classify_io_error(file.error())));
    if (salvage) {
      auto scanned = scan_backup_container(*file, observer);
      if (!scanned) return std::unexpected(map_reader_error(scanned.error(), source));
      out.entries = std::move(scanned->entries);
      out.skipped = std::move(scanned->damaged);
    } else {
      auto verified = verify_backup_container(*file, observer);
      if (!verified) return std::unexpected(map_reader_error(verified.error(), source));
      out.entries = std::move(*verified);
    }
  }
  // Salvage can't do without vault.meta: the vault id comes from it, and the collision check needs
  // that id. A damaged one therefore refuses the whole restore.
  for (const auto& s : out.skipped)
    if (s == "vault.meta") return std::unexpected(restore_error(RE::InvalidVaultMeta));
  auto file = BackupFile::open(source);
  if (!file) return std::unexpected(restore_error(RE::Io, classify_io_error(file.error())));
  auto meta = find_backup_entry(*file, out.entries, "vault.meta");
  // Two layers: an error here means the lookup itself failed, while an empty optional on the next
  // test means the container has no such entry.
  if (!meta) return std::unexpected(map_reader_error(meta.error(), source));
  if (!*meta) return std::unexpected(restore_error(RE::MissingVaultMeta));
  const auto& bytes = **meta;
  // The length test guards the copy below, which reads up to byte 21.
  if (!parse_vault_meta(ByteView(bytes.data(), bytes.size())) || bytes.size() < 22)
    return std::unexpected(restore_error(RE::InvalidVaultMeta));
  // The vault id is the 16 bytes at offsets 6 to 21 (6 + 16 = 22). find_vault_by_meta_id reads the
  // same range from disk, so the two offsets must change together.
  std::copy(bytes.begin() + 6, bytes.begin() + 22, out.meta_vault_id.begin());
  return out;
}

// The folder id of the first vault, in the vault listing's order, whose
// vault.meta carries `meta_id` (after a "keep both" two folders do).
std::optional<std::string> find_vault_by_meta_id(const fs::path& base, const std::array<uint8_t, 16>& meta_id) {
  for (const auto& dir : list_vault_dirs(base)) {
    const std::string name = dir.path.filename().string();
    int fd = ::open((dir.path / "vault.meta").c_str(), O_RDONLY | O_CLOEXEC);
    // A folder without a readable vault.meta is passed over, so one broken vault doesn't stop the
    // search.
    if (fd < 0) continue;
    std::array<uint8_t, 22> head{};
    ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    ::close(fd);
    // Covers both a read error (-1) and a file shorter than 22 bytes; neither has a whole id to
    // compare.
    if (n != static_cast<ssize_t>(head.size())) continue;
    // Returns the folder's name, not the id inside vault.meta. The two can differ, since a
    // restored vault gets a new folder name.
    if (std::equal(meta_id.begin(), meta_id.end(), head.begin() + 6)) return name;
  }
  return std::nullopt;
}

Result<void, BackupRestoreError> make_vaults_dir(const fs::path& vaults) {
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(vaults, ec);
  if (ec) return std::unexpected(restore_error(RE::Io, classify_io_error(io_error_from_errno(ec.value(), "mkdir"))));
  return {};
}

// Ignores failures, so that a cleanup after an error never hides the error being reported. A
// symbolic link is removed itself, not followed.
void remove_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

namespace {

// The choice as a string, or as an object whose one key is the choice with
// the value null; null is no choice.
Result<bool, std::string> parse_collision_intent(const Json& value) {
  // True means that a choice was made; both accepted words give the same result.
  if (value.is_null()) return false;
  std::string v;
  if (value.is_string()) {
    v = value.get<std::string>();
  } else if (value.is_object()) {
    // For example, {"keep-both": null} is accepted and {"keep-both": 1} is refused for its value.
    // An unknown key such as {"other": 1} skips the null test and gets the "unknown variant" text
    // below.
    if (value.size() != 1) return std::unexpected(std::string("invalid value: expected map with a single key"));
    v = value.begin().key();
    if (v == "keep-both" || v == "replace-existing")
      if (!value.begin().value().is_null()) return std::unexpected(std::string("invalid type: expected unit"));
  } else {
    return std::unexpected(std::string("invalid type: expected string or map"));
  }
  if (v != "keep-both" && v != "replace-existing")
    return std::unexpected("unknown variant `" + v + "`, expected `keep-both` or `replace-existing`");
  return true;
}

// Unlike the collision choice, null is refused here: a caller wanting the default has to leave the
// field out.
Result<bool, std::string> parse_salvage(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type_reason(ArgType::Boolean));
  return value.get<bool>();
}

}  // namespace

// Takes the options by position or by name. For example, [null, true] gives no collision choice
// with salvage on, and ["keep-both"] leaves salvage off.
Result<RestoreOptions, std::string> parse_restore_options(const Json* options) {
  RestoreOptions out;
  if (!options || options->is_null()) return out;
  const Json* on_collision = nullptr;
  const Json* salvage = nullptr;
  if (options->is_array()) {
    // The fields in their order; the ones left off keep their defaults.
    if (options->size() > 2)
      return std::unexpected("invalid length " + std::to_string(options->size()) +
                             ", expected struct RestoreOptions with 2 elements");
    if (options->size() > 0) on_collision = &(*options)[0];
    if (options->size() > 1) salvage = &(*options)[1];
  } else if (options->is_object()) {
    // Keys other than these two are ignored.
    if (auto it = options->find("on_collision"); it != options->end()) on_collision = &*it;
    if (auto it = options->find("salvage"); it != options->end()) salvage = &*it;
  } else {
    return std::unexpected(std::string("invalid type: expected struct RestoreOptions"));
  }
  if (on_collision) out.collision_intent = TRY(parse_collision_intent(*on_collision));
  if (salvage) out.salvage = TRY(parse_salvage(*salvage));
  return out;
}

// The names are indexed by the enum's value, so their order must match BackupRestoreErrorKind. A
// kind added there without a name here would read the wrong name or run past the array.
const char* backup_restore_error_name(BackupRestoreErrorKind kind) {
  static constexpr const char* kNames[] = {"NotABackupFile",     "FutureVersionBackup", "DamagedBackup",
                                           "MissingVaultMeta",   "InvalidVaultMeta",    "VaultAlreadyExists",
                                           "AuthOperationInProgress", "Cancelled",       "Io",
                                           "JoinFailure"};
  return kNames[static_cast<size_t>(kind)];
}

// Only Io and VaultAlreadyExists carry a "detail" object; for the other kinds the key is absent.
Json serialize_backup_restore_error(const BackupRestoreError& error) {
  Json e = Json::object();
  e["kind"] = backup_restore_error_name(error.kind);
  if (error.kind == RE::Io) e["detail"] = Json{{"io_error_kind", std::string(io_failure_kind_name(error.io))}};
  if (error.kind == RE::VaultAlreadyExists) e["detail"] = Json{{"vault_id", error.vault_id}};
  return e;
}

// The counter is shared by the whole process, so two restores running at once get different
// folders. In process 4321 the first name is ".restore-staging-4321-0" and the next ends in "-1".
std::string restore_staging_name() {
  return std::string(kStagingPrefix) + std::to_string(::getpid()) + "-" +
         std::to_string(g_staging_counter.fetch_add(1));
}

void sweep_restore_staging(const fs::path& vaults_dir) {
  // The closing dash matters: with it, process 12 doesn't take ".restore-staging-123-0" for its
  // own. Our own folders are spared because another restore in this process may still be filling
  // one.
  const std::string own = std::string(kStagingPrefix) + std::to_string(::getpid()) + "-";
  std::error_code ec;
  // A listing error, including a missing folder, ends the sweep quietly; the restore goes on
  // without it.
  for (auto it = fs::directory_iterator(vaults_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || name.size() < 17 || name.rfind(kStagingPrefix, 0) != 0 || name.rfind(own, 0) == 0)
      continue;
    remove_quietly(it->path());
  }
}

// The arguments other than `state` are taken by value because the coroutine is suspended while
// workers run and must not depend on the caller's copies. `state` is a reference and has to
// outlive the restore.
asio::awaitable<Result<Json, BackupRestoreError>> restore_backup(VaultRuntimeState& state, fs::path base,
                                                                fs::path source, RestoreOptions options,
                                                                ContainerObserver observer) {
  auto check = [source, salvage = options.salvage, observer] {
    return read_backup_for_restore(source, salvage, observer);
  };
  auto checked_joined = co_await run_blocking(std::move(check));
  // The outer result says whether the blocking job completed, the inner one what the check found.
  // The extraction below is read the same way.
  if (!checked_joined) co_return std::unexpected(restore_error(RE::JoinFailure));
  if (!*checked_joined) co_return std::unexpected(checked_joined->error());
  CheckedBackup checked = std::move(**checked_joined);

  // Looked up before anything is created, so a refused collision leaves the disk untouched.
  std::optional<std::string> collided = find_vault_by_meta_id(base, checked.meta_vault_id);
  if (collided && !options.collision_intent) {
    BackupRestoreError e = restore_error(RE::VaultAlreadyExists);
    e.vault_id = *collided;
    co_return std::unexpected(e);
  }
  const fs::path vaults = base / "vaults";
  if (auto m = make_vaults_dir(vaults); !m) co_return std::unexpected(m.error());
  sweep_restore_staging(vaults);
  const fs::path staging = vaults / restore_staging_name();
  // A fresh private folder of our own. One that stands there already can
  // only be left by a dead process that had our id (the counter never
  // repeats within a process); it is removed, a link without its target.
  if (::mkdir(staging.c_str(), 0700) != 0) {
    int err = errno;
    if (err == EEXIST) {
      remove_quietly(staging);
      // One retry only: err becomes 0 on success, otherwise the new errno is reported below.
      err = ::mkdir(staging.c_str(), 0700) == 0 ? 0 : errno;
    }
    if (err != 0)
      co_return std::unexpected(restore_error(RE::Io, classify_io_error(io_error_from_errno(err, "mkdir staging"))));
  }

  ExtractOptions extract_options{checked.skipped, options.salvage};
  auto extract = [source, entries = checked.entries, staging, observer, extract_options] {
    return extract_backup_entries(source, entries, staging, observer, extract_options);
  };
  auto extracted = co_await run_blocking(std::move(extract));
  if (!extracted) {
    // From here on every early exit has to remove the staging folder. The sweep spares folders
    // with our process id, so one left behind would stay for as long as this process runs.
    remove_quietly(staging);
    co_return std::unexpected(restore_error(RE::JoinFailure));
  }
  if (!*extracted) {
    remove_quietly(staging);
    const auto& e = extracted->error();
    if (e.kind == CE::Cancelled) co_return std::unexpected(restore_error(RE::Cancelled));
    if (e.kind == CE::Io) co_return std::unexpected(restore_error(RE::Io, classify_io_error(e.io)));
    co_return std::unexpected(restore_error(RE::DamagedBackup));
  }
  // Entries whose bytes changed between the check and the copy.
  for (auto& name : **extracted) {
    // Even in salvage mode a vault is not moved into place without its vault.meta.
    if (name == "vault.meta") {
      remove_quietly(staging);
      co_return std::unexpected(restore_error(RE::InvalidVaultMeta));
    }
    // Added to the names found by the check, so the counts below leave them out and the caller
    // sees them under "skipped".
    checked.skipped.push_back(std::move(name));
  }

  // Taken only after the long extraction, and kept in scope to the end, so it covers the second
  // collision check and the move. When no permit is free the restore gives up instead of waiting.
  auto permit = state.auth_permits.try_take();
  if (!permit) {
    remove_quietly(staging);
    co_return std::unexpected(restore_error(RE::AuthOperationInProgress));
  }
  // The last point at which a cancel is honoured; after this the restore runs to its end or to an
  // error.
  if (auto c = observer.check_cancelled(); !c) {
    remove_quietly(staging);
    co_return std::unexpected(restore_error(RE::Cancelled));
  }
  // A vault with the same id may have appeared during the extraction, so the search is repeated
  // under the permit. A caller who made a collision choice has already accepted that.
  if (!collided && !options.collision_intent) {
    if (auto again = find_vault_by_meta_id(base, checked.meta_vault_id)) {
      remove_quietly(staging);
      BackupRestoreError e = restore_error(RE::VaultAlreadyExists);
      e.vault_id = *again;
      co_return std::unexpected(e);
    }
  }
  auto minted = mint_vault_dir(base);
  if (!minted) {
    remove_quietly(staging);
    co_return std::unexpected(restore_error(RE::Io));
  }
  const std::string new_id = fmt_vault_id(*minted);
  const fs::path target = vaults / new_id;
  // Every file has been synced; the folder's own entries are synced before the move.
  (void)fsync_dir(staging);
  // Staging and target are both in "vaults", so this is a rename within one folder and the vault
  // appears under its new name in one step. RENAME_NOREPLACE makes it fail if the target exists,
  // rather than replace it.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    remove_quietly(staging);
    co_return std::unexpected(restore_error(RE::Io, classify_io_error(io_error_from_errno(err, "rename"))));
  }
  (void)fsync_dir(vaults);

  Json out = Json::object();
  uint64_t bytes = 0;
  uint32_t notes = 0, snapshots = 0, attachments = 0, members = 0;
  // Counts what was restored, not what the container lists: with 5 entries and one of them
  // skipped, members is 4. Entries of other kinds add to members and bytes but to none of the
  // three kind counts.
  for (const auto& e : checked.entries) {
    if (std::find(checked.skipped.begin(), checked.skipped.end(), e.name) != checked.skipped.end()) continue;
    ++members;
    bytes += e.size;
    auto kind = classify_backup_entry(e.name);
    if (kind == BackupEntryKind::Note) ++notes;
    else if (kind == BackupEntryKind::Snapshot) ++snapshots;
    else if (kind == BackupEntryKind::AttachmentBlob) ++attachments;
  }
  out["vault_id"] = new_id;
  out["members"] = members;
  out["bytes"] = bytes;
  out["notes"] = notes;
  out["snapshots"] = snapshots;
  out["attachments"] = attachments;
  // Names the vault that already had this id when the restore began, or null if there was none.
  out["collided_vault_id"] = collided ? Json(*collided) : Json(nullptr);
  Json skipped = Json::array();
  for (const auto& s : checked.skipped) skipped.push_back(s);
  out["skipped"] = std::move(skipped);
  co_return out;
}

}  // namespace zuvo::desktop::backup
