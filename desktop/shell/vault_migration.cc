// The move of a legacy single-vault folder into vaults/<id>: a staged copy,
// its check, then two renames inside the vaults folder.
#include <unistd.h>

#include <atomic>

#include "core/vault_registry.h"
#include "desktop/shell/files.h"
#include "desktop/shell/shell.h"
#include "format/vault_io.h"

namespace zuvo::desktop {
namespace fs = std::filesystem;

namespace {

// Turns an old vault folder into vaults/<id> so that the new vault appears only once its copy is
// complete. migrate_legacy_vault_layout sets the order: copy_vault_tree fills the staging folder,
// vault_artifacts_present checks it, and a rename gives it its final name. A second rename then
// takes the legacy folder out of its place before it is deleted. An error before the first rename
// leaves the legacy folder as it was, and removing the staging folder is left to the caller.
std::atomic<std::uint64_t> g_migration_sequence{0};
constexpr std::string_view kMigrationTarget = "zuvo_desktop_lib::vault_migration";

// Prefers the system's own code, so the cause stays visible: os_code 28 becomes "no space left on
// device" on Linux. Without one, only AlreadyExists keeps its meaning.
std::error_code code_of(const IoError& e) {
  if (e.os_code != 0) return {e.os_code, std::generic_category()};
  if (e.kind == IoErrorKind::AlreadyExists) return std::make_error_code(std::errc::file_exists);
  return std::make_error_code(std::errc::io_error);
}

// The match is exact and needs a name before the dot: "a.b.zuv" fits, ".zuv" and "a.ZUV" do not.
bool has_zuv_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "zuv") == 0;
}

// Lists `folder` when it is a folder (following links); calls `hit` for each
// entry until it answers true.
template <typename Hit>
Result<bool, std::error_code> any_entry(const fs::path& folder, Hit hit) {
  std::error_code ec;
  // A missing folder answers no, not an error, since a vault need not have each of these
  // subfolders.
  if (!fs::is_directory(folder, ec)) return false;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    auto r = hit(*it);
    if (!r) return std::unexpected(r.error());
    if (*r) return true;
  }
  // Catches a failed increment, which ends the loop; otherwise a half-read folder would answer "no
  // hit".
  if (ec) return std::unexpected(ec);
  return false;
}

}  // namespace

// The process id separates running processes and the counter separates calls within one. In
// process 4711 the first staging folder is ".migration-staging-4711-0", and a trash name taken
// next ends in "4711-1".
std::string migration_sequence_name(std::string_view prefix) {
  return std::string(prefix) + std::to_string(::getpid()) + "-" +
         std::to_string(g_migration_sequence.fetch_add(1));
}

fs::path migration_staging_dir(const fs::path& vaults) {
  return vaults / migration_sequence_name(".migration-staging-");
}

// One hit is enough: a known file at the top, a .zuv name in notes or snapshots, or a regular file
// in attachments. It serves both to recognize the legacy folder and to check the staged copy, so
// it proves that vault content is there, not that the two are equal.
Result<bool, std::error_code> vault_artifacts_present(const fs::path& folder) {
  std::error_code ec;
  auto st = fs::status(folder, ec);
  if (ec || !fs::exists(st)) return false;
  for (std::string_view name : kVaultArtifactFiles) {
    std::error_code fe;
    if (fs::is_regular_file(folder / name, fe)) return true;
  }
  // The name alone decides; the entry's type is not looked at.
  auto by_extension = [](const fs::directory_entry& e) -> Result<bool, std::error_code> {
    return has_zuv_extension(e.path().filename().string());
  };
  if (TRY(any_entry(folder / "notes", by_extension))) return true;
  if (TRY(any_entry(folder / "attachments", [](const fs::directory_entry& e) -> Result<bool, std::error_code> {
        std::error_code fe;
        bool regular = fs::is_regular_file(e.path(), fe);
        // A link with no target, or an entry that has just vanished, simply does not count. Other
        // errors stop the search, so that an unreadable folder is not taken for one without
        // content.
        if (fe && fe != std::errc::no_such_file_or_directory) return std::unexpected(fe);
        return regular;
      })))
    return true;
  return any_entry(folder / "snapshots", by_extension);
}

// Makes the destination before reading the source, so empty subfolders are carried over too. The
// first error ends the whole copy and leaves what was written so far.
Result<void, std::error_code> copy_vault_tree(const fs::path& source, const fs::path& destination) {
  TRY_VOID(create_private_folders(destination));
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const fs::path target = destination / it->path().filename();
    // Does not follow links, so a link to a folder is not descended into and cannot send the
    // recursion round in a loop.
    auto st = it->symlink_status(ec);
    if (ec) return std::unexpected(ec);
    if (st.type() == fs::file_type::directory) {
      TRY_VOID(copy_vault_tree(it->path(), target));
      continue;
    }
    // Files and links alike: read whole (through the link), write anew. A
    // link to a folder cannot be read so.
    std::error_code why;
    if (fs::is_directory(it->path(), why)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    // The whole file is held in memory while it is copied.
    auto bytes = read_file_text(it->path());
    if (!bytes) return std::unexpected(std::make_error_code(std::errc::io_error));
    ByteView view(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
    if (auto w = write_file_atomic(target, view, false); !w) return std::unexpected(code_of(w.error()));
  }
  if (ec) return std::unexpected(ec);
  return {};
}

Result<fs::path, LayoutMigrationError> migrate_legacy_vault_layout(const fs::path& app_data,
                                                                  const fs::path& vaults,
                                                                  const fs::path& legacy,
                                                                  const fs::path& staging) {
  // Without a message of its own, an error carries the standard text of its code.
  auto fail = [](std::error_code ec, std::string message = {}) {
    if (message.empty()) message = ec.message();
    return std::unexpected(LayoutMigrationError{ec, std::move(message)});
  };
  // Up to the rename below, file contents are written only under staging.
  if (auto c = copy_vault_tree(legacy, staging); !c) return fail(c.error());
  auto present = vault_artifacts_present(staging);
  if (!present) return fail(present.error());
  if (!*present) {
    log_event(LogLevel::Error, kMigrationTarget, "",
              {{"message", "staged copy failed the artefact-present verify; aborting before any visible change"},
               {"stage", "vault_migration_verify_failed"}});
    return fail(std::make_error_code(std::errc::invalid_argument), "migrated vault failed verification");
  }
  auto minted = mint_vault_dir(app_data);
  if (!minted)
    return fail(std::make_error_code(std::errc::resource_unavailable_try_again),
                "no random bytes for the new vault id");
  const fs::path fresh = vaults / vault_id_to_string(*minted);
  std::error_code ec;
  // Both names lie in vaults, so this is a single step: the vault's folder appears with its full
  // content or not at all.
  fs::rename(staging, fresh, ec);
  if (ec) return fail(ec);
  const fs::path trash = vaults / migration_sequence_name(".migration-trash-");
  // Moving the folder away first means that a deletion cut short cannot leave a partial "vault"
  // folder for the next start to migrate. The rename needs both folders on one file system.
  fs::rename(legacy, trash, ec);
  if (ec) return fail(ec);
  // The result is ignored because the new vault is already in place; migrate_legacy_vault_dir
  // sweeps leftover trash at a later start.
  fs::remove_all(trash, ec);
  log_event(LogLevel::Info, kMigrationTarget, "",
            {{"message", "migration committed \xE2\x80\x94 old vault/ retired"}, {"stage", "vault_migration_complete"}});
  return fresh;
}

}  // namespace zuvo::desktop
