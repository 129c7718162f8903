// The move of a legacy single-vault folder into vaults/<id>: a staged copy,
// its check, then two renames inside the vaults folder.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/session/ids.h"
#include "core/vault_io.h"
#include "core/vault_registry.h"
#include "desktop/runtime/files.h"
#include "desktop/shell/shell.h"
#include "format/export_file.h"
#include "format/vault_io.h"

namespace zuvo::desktop {
namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_migration_sequence{0};
constexpr std::string_view kMigrationTarget = "zuvo_desktop_lib::vault_migration";

std::error_code code_of(const IoError& e) {
  if (e.os_code != 0) return {e.os_code, std::generic_category()};
  if (e.kind == IoErrorKind::AlreadyExists) return std::make_error_code(std::errc::file_exists);
  return std::make_error_code(std::errc::io_error);
}

}  // namespace

std::string migration_sequence_name(std::string_view prefix) {
  return std::string(prefix) + std::to_string(::getpid()) + "-" +
         std::to_string(g_migration_sequence.fetch_add(1));
}

fs::path migration_staging_dir(const fs::path& vaults) {
  return vaults / migration_sequence_name(".migration-staging-");
}

Result<void, std::error_code> copy_vault_tree(const fs::path& source, const fs::path& destination) {
  TRY_VOID(create_private_folders(destination));
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const fs::path target = destination / it->path().filename();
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
    // The read's own error, so the failure names its class.
    auto bytes = fs_sync::read_file(it->path());
    if (!bytes) return std::unexpected(code_of(bytes.error()));
    if (auto w = write_file_atomic(target, *bytes, false); !w) return std::unexpected(code_of(w.error()));
  }
  if (ec) return std::unexpected(ec);
  return {};
}

namespace {

#ifdef ZUVO_TEST_HOOKS
// Test builds only: "ZUVO_TEST_MIGRATION_STOP=kill:N" ends the process just
// before step N, "fail:N" makes step N fail, so start-ups can be cut at
// every point of the migration.
bool stop_before(int step) {
  const char* spec = std::getenv("ZUVO_TEST_MIGRATION_STOP");
  if (!spec) return false;
  std::string_view s(spec);
  if (s == "kill:" + std::to_string(step)) ::raise(SIGKILL);
  return s == "fail:" + std::to_string(step);
}
#else
bool stop_before(int) { return false; }
#endif

std::optional<Bytes> read_meta(const fs::path& folder) {
  auto text = read_file_text(folder / "vault.meta");
  if (!text) return std::nullopt;
  return Bytes(text->begin(), text->end());
}

// A vault folder whose "vault.meta" is byte for byte the legacy one: the
// copy of an earlier run that stopped before the legacy folder was retired.
std::optional<fs::path> earlier_copy_of(const fs::path& vaults, const fs::path& legacy) {
  auto meta = read_meta(legacy);
  if (!meta) return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator it(vaults, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!parse_vault_id(it->path().filename().string())) continue;
    if (auto other = read_meta(it->path()); other && *other == *meta) return it->path();
  }
  return std::nullopt;
}

Result<void, std::error_code> retire_legacy(const fs::path& vaults, const fs::path& legacy) {
  const fs::path trash = vaults / migration_sequence_name(".migration-trash-");
  if (stop_before(5)) return std::unexpected(std::make_error_code(std::errc::io_error));
  std::error_code ec;
  fs::rename(legacy, trash, ec);
  if (ec) return std::unexpected(ec);
  stop_before(6);
  fs::remove_all(trash, ec);
  stop_before(7);
  log_event(LogLevel::Info, kMigrationTarget, "",
            {{"message", "migration committed \xE2\x80\x94 old vault/ retired"}, {"stage", "vault_migration_complete"}});
  return {};
}

}  // namespace

Result<fs::path, LayoutMigrationError> migrate_legacy_vault_layout(const fs::path& app_data,
                                                                  const fs::path& vaults,
                                                                  const fs::path& legacy,
                                                                  const fs::path& staging) {
  auto fail = [](std::error_code ec, std::string message = {}) {
    if (message.empty()) message = ec.message();
    return std::unexpected(LayoutMigrationError{ec, std::move(message)});
  };
  // An earlier run got its copy into place and stopped before retiring the
  // legacy folder: retire it now, so the vault never exists twice.
  if (auto earlier = earlier_copy_of(vaults, legacy)) {
    if (auto r = retire_legacy(vaults, legacy); !r) return fail(r.error());
    return *earlier;
  }
  if (stop_before(1)) return fail(std::make_error_code(std::errc::io_error));
  if (auto c = copy_vault_tree(legacy, staging); !c) return fail(c.error());
  stop_before(2);
  auto present = vault_artifacts_present(staging);
  if (!present) return fail(present.error());
  if (!*present) {
    log_event(LogLevel::Error, kMigrationTarget, "",
              {{"message", "staged copy failed the artefact-present verify; aborting before any visible change"},
               {"stage", "vault_migration_verify_failed"}});
    return fail(std::make_error_code(std::errc::invalid_argument), "migrated vault failed verification");
  }
  stop_before(3);
  auto minted = mint_vault_dir(app_data);
  if (!minted)
    return fail(std::make_error_code(std::errc::resource_unavailable_try_again),
                "no random bytes for the new vault id");
  const fs::path fresh = vaults / vault_id_to_string(*minted);
  stop_before(4);
  // Never over a folder that appeared meanwhile.
  if (auto moved = rename_no_replace(staging, fresh); !moved) return fail(code_of(moved.error()));
  if (auto r = retire_legacy(vaults, legacy); !r) return fail(r.error());
  return fresh;
}

}  // namespace zuvo::desktop
