// Backup import source: staging, open and close.
#include "core/plugins/import/backup_source.h"

#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include "core/log.h"
#include "core/task.h"
#include "core/vault_registry.h"
#include "format/backup_container.h"
#include "format/export_file.h"

namespace zuvo::importer {
namespace {

namespace fs = std::filesystem;
using K = BackupErrorKind;

constexpr std::string_view kBackupSourceTarget = "zuvo_desktop_lib::plugins::importer::backup_source";
using namespace zuvo::backup;

// The io argument matters for K::Io alone; to_json leaves it out for the other kinds.
std::unexpected<BackupError> fail(K k, IoFailureKind io = IoFailureKind::Other) {
  return std::unexpected(BackupError{k, io});
}

// The switch has no default, so a compiler that checks enum switches can point out a newly added
// kind. The final return covers values outside the enum.
const char* backup_error_name(K k) {
  switch (k) {
    case K::Io: return "io";
    case K::NotABackupFile: return "not_a_backup_file";
    case K::DamagedBackup: return "damaged_backup";
    case K::InvalidVaultMeta: return "invalid_vault_meta";
    case K::InvalidCredentialOrVault: return "invalid_credential_or_vault";
    case K::UnlockInProgress: return "unlock_in_progress";
    case K::NoActiveVaultToImportInto: return "no_active_vault_to_import_into";
    case K::VaultOpenAsImportSource: return "vault_open_as_import_source";
    case K::Cancelled: return "cancelled";
    case K::KdfMemoryExceedsHostCapability: return "kdf_memory_exceeds_host_capability";
    case K::VaultOpenFailed: return "vault_open_failed";
  }
  return "vault_open_failed";
}

// A file that is too short, has the wrong magic or an unsupported version is reported as not being
// a backup at all. Kinds not listed here fall to DamagedBackup, including ones added later.
BackupError container_failure(const BackupContainerError& e) {
  using CE = BackupContainerErrorKind;
  switch (e.kind) {
    case CE::Io: return BackupError{K::Io, classify_io_error(e.io)};
    case CE::TooShort:
    case CE::BadMagic:
    case CE::UnsupportedVersion: return BackupError{K::NotABackupFile};
    case CE::Cancelled: return BackupError{K::Cancelled};
    default: return BackupError{K::DamagedBackup};
  }
}

void remove_quietly(const fs::path& dir) { remove_dir_tree_quiet(dir); }

// A private folder (0700), its parents made as needed.
Result<void, IoFailureKind> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  // Parents get the default mode here; only the last folder is made with 0700.
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(classify_io_error(io_error_from_errno(ec.value(), "mkdir")));
  // A folder that already exists counts as success. mkdir leaves its mode as it was, which is why
  // chmod follows in both cases.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(classify_io_error(io_error_from_errno(errno, "mkdir")));
  ::chmod(dir.c_str(), 0700);
  return {};
}

}  // namespace

nlohmann::ordered_json to_json(const BackupError& e) {
  nlohmann::ordered_json j{{"kind", backup_error_name(e.kind)}};
  if (e.kind == K::Io) j["io_error_kind"] = std::string(io_failure_kind_name(e.io));
  return j;
}

// Only IoError carries its failure kind across. Open errors without a counterpart here become
// VaultOpenFailed.
BackupError backup_error_of(const OpenError& e) {
  switch (e.kind) {
    case OpenErrorKind::InvalidCredentialOrVault: return {K::InvalidCredentialOrVault};
    case OpenErrorKind::InvalidVaultMeta: return {K::InvalidVaultMeta};
    case OpenErrorKind::IoError: return {K::Io, e.io};
    case OpenErrorKind::KdfMemoryExceedsHostCapability: return {K::KdfMemoryExceedsHostCapability};
    case OpenErrorKind::UnlockInProgress: return {K::UnlockInProgress};
    case OpenErrorKind::VaultOpenAsImportSource: return {K::VaultOpenAsImportSource};
    case OpenErrorKind::NoActiveVaultToImportInto: return {K::NoActiveVaultToImportInto};
    default: return {K::VaultOpenFailed};
  }
}

// The parent of this path is the staging root that stage_backup_source sweeps, and the last part
// must parse as a vault id or the sweep passes it over.
fs::path import_staging_dir(const fs::path& base, const VaultId& source_id) {
  return base / kStagingRootName / fmt_vault_id(source_id);
}

// Best effort: a missing or unreadable root ends the sweep quietly, and opening the backup goes
// on.
void sweep_stale_import_staging(const fs::path& staging_root) {
  std::error_code ec;
  fs::directory_iterator it(staging_root, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Only what an open put here: a folder named by a source id.
    if (!parse_vault_id(it->path().filename().string())) continue;
    // Errors of a single entry go into their own code, so one unreadable folder is skipped without
    // ending the loop through ec.
    std::error_code te;
    // symlink_status does not follow links, so a link to a folder is skipped.
    auto st = fs::symlink_status(it->path(), te);
    if (te || st.type() != fs::file_type::directory) continue;
    auto changed = fs::last_write_time(it->path(), te);
    // A time in the future must be skipped before the cast below: an age of -1 second would become
    // a huge unsigned number and pass as stale.
    if (te || changed > now) continue;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - changed).count();
    if (static_cast<uint64_t>(age) >= kStagingSweepAgeSecs) remove_quietly(it->path());
  }
}

// Runs as a blocking job. On failure it may leave a partly filled staging folder, which the caller
// removes.
Result<void, BackupError> stage_backup_source(const fs::path& staging, const fs::path& backup,
                                              std::shared_ptr<std::atomic<bool>> cancel) {
  sweep_stale_import_staging(staging.parent_path());
  remove_quietly(staging);
  // The root is made on its own first; otherwise the call for the staging folder would create it
  // as a mere parent, with the default mode.
  if (auto r = make_private_dir(staging.parent_path()); !r) return fail(K::Io, r.error());
  if (auto r = make_private_dir(staging); !r) return fail(K::Io, r.error());
  ContainerObserver observer{nullptr, std::move(cancel)};
  // Declared outside the block because the entries are needed after the file object is gone;
  // extraction takes the path instead.
  std::vector<BackupIndexEntry> entries;
  {
    auto file = BackupFile::open(backup);
    if (!file) return fail(K::Io, classify_io_error(file.error()));
    // The whole container is verified before extraction starts, so a backup that fails here puts
    // no entry into the staging folder.
    auto verified = verify_backup_container(*file, observer);
    if (!verified) return std::unexpected(container_failure(verified.error()));
    entries = std::move(*verified);
  }
  auto extracted = extract_backup_entries(backup, entries, staging, observer, ExtractOptions{});
  if (!extracted) return std::unexpected(container_failure(extracted.error()));
  return {};
}

// Picks the credential, stages the backup under a fresh id, then opens the staged folder as an
// import source. The returned text is that id, which import_source_close_backup takes back.
asio::awaitable<Result<std::string, BackupError>> import_source_open_backup(ImportContext& ctx, std::string backup_path,
                                                                            std::optional<SecretBytes> password,
                                                                            std::optional<SecretBytes> phrase) {
  // Checked before any disk work, so an unusable credential leaves no folder behind.
  auto credential = select_import_credential(std::move(password), std::move(phrase));
  if (!credential) co_return fail(K::InvalidCredentialOrVault);
  auto base = ctx.paths.base_dir();
  if (!base) co_return fail(K::Io);
  auto minted = new_uuid_v7();
  if (!minted) co_return fail(K::VaultOpenFailed);
  const VaultId source_id = *minted;
  const fs::path staging = import_staging_dir(*base, source_id);
  // The job owns copies of its paths and shares the flag, so it refers to nothing in the
  // coroutine's frame.
  auto job = [staging, backup = fs::path(backup_path), cancel = std::make_shared<std::atomic<bool>>(false)]() {
    return stage_backup_source(staging, backup, cancel);
  };
  auto staged = co_await run_blocking(std::move(job));
  // Two layers can fail. Without a result from the job itself the error is VaultOpenFailed; a job
  // that ran and failed, say with DamagedBackup, has its own error passed on.
  if (!staged || !*staged) {
    remove_quietly(staging);
    co_return std::unexpected(staged ? staged->error() : BackupError{K::VaultOpenFailed});
  }
  auto opened = co_await open_import_source(ctx, source_id, staging, std::move(*credential));
  // From here a failed open removes the folder, while a successful one keeps it until the source
  // is closed.
  if (!opened) {
    remove_quietly(staging);
    co_return std::unexpected(backup_error_of(opened.error()));
  }
  zuvo::log_event(LogLevel::Info, kBackupSourceTarget,
                  {{"message", "a backup was opened for reading"}, {"event", "import_source_backup_opened"}});
  co_return fmt_vault_id(source_id);
}

asio::awaitable<Result<void, BackupError>> import_source_close_backup(ImportContext& ctx, std::string source_id) {
  auto id = parse_vault_id(std::string_view(source_id));
  // Text that is not a vault id is refused before anything is closed or deleted, and the folder
  // path below is built from the parsed id.
  if (!id) co_return fail(K::VaultOpenFailed);
  // The source is closed before its folder is removed, since it was opened on those files. Without
  // a base folder the removal is skipped and the close still succeeds.
  co_await close_import_source(ctx.state, *id);
  if (auto base = ctx.paths.base_dir()) remove_quietly(import_staging_dir(*base, *id));
  co_return Result<void, BackupError>{};
}

}  // namespace zuvo::importer
