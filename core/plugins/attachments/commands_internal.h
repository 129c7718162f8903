// Shared steps of the attachment commands: the active vault looked up once,
// the catalog generation from vault.meta, the catalog write guard and the
// error records.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/command_args.h"
#include "core/log.h"
#include "core/plugins/attachments/blob.h"
#include "core/plugins/attachments/catalog.h"
#include "core/plugins/attachments/commands.h"
#include "core/plugins/attachments/tombstone_queue.h"
#include "core/singleton_quiesce.h"

namespace zuvo::attachments::detail_cmd {

inline constexpr std::string_view kCmdTarget = "zuvo_core::plugins::attachments::commands";
inline constexpr std::string_view kImportTarget = "zuvo_core::plugins::attachments::commands::import";
inline constexpr std::string_view kCleanupTarget = "zuvo_core::plugins::attachments::commands::cleanup";
inline constexpr std::string_view kReadTarget = "zuvo_core::plugins::attachments::commands::read";

using Json = nlohmann::ordered_json;

// An error record: the variant name, the optional I/O class, other detail.
struct CmdError {
  std::string kind;
  std::optional<IoFailureKind> io;
  std::optional<Json> detail;
};
Json record(const CmdError& e);
inline std::unexpected<CmdError> err(std::string kind, std::optional<IoFailureKind> io = std::nullopt) {
  return std::unexpected(CmdError{std::move(kind), io, std::nullopt});
}

// The active vault, read once under one guard of the slot map.
struct ActiveVault {
  SlotReadGuard guard;
  std::optional<VaultId> id;  // set only for an Unlocked slot
  Key32 items_key;
  std::array<uint8_t, 16> items_key_id{};
  std::optional<KeyTier> tier;
  std::optional<Key32> owner_key;
  bool unlocked() const { return tier.has_value(); }
};
ActiveVault take_active(VaultRuntimeState& state);

inline std::unexpected<CmdError> meta_error(const MetaFailure& f) {
  return f.invalid ? err("InvalidVaultMeta") : err("Io", f.io);
}

// The catalog's write lock, then a quiesce permit. A writer takes them before
// the slot guard: a re-key holds every permit while it changes the slot's
// keys, and waits for each guard held by a task that waits for a permit.
struct CatalogWriteHold {
  SemaphoreGuard lock;
  QuiesceGuard permit;
};
asio::awaitable<CatalogWriteHold> hold_catalog_for_write();

// Held from the catalog read to its write; members release in reverse order
// of declaration: catalog, subkey, quiesce permit, write lock.
struct CatalogWriteGuard {
  SemaphoreGuard lock;
  QuiesceGuard permit;
  Key32 subkey;
  CatalogGen gen;
  AttachmentCatalog catalog;
};
asio::awaitable<Result<CatalogWriteGuard, CatalogReadError>> lock_catalog_for_write(VaultIo& io, const Path& root,
                                                                                    const KeyTier& tier,
                                                                                    const CatalogGen& gen,
                                                                                    CatalogWriteHold hold);
inline std::unexpected<CmdError> catalog_read_error(const CatalogReadError& e) {
  if (std::holds_alternative<CatalogUndecodable>(e)) return err("CatalogUndecodable");
  return err("Io", std::get<IoFailureKind>(e));
}
// Seals and writes the guard's catalog (replace); EncodeFailed or Io.
asio::awaitable<Result<void, CmdError>> write_guarded_catalog(VaultIo& io, const Path& root, CatalogWriteGuard& g);

Path blob_path(const Path& root, std::string_view id_hex);
Result<Path, CmdError> vault_root(const AttachmentsContext& ctx, const std::optional<VaultId>& id);

void note_local_change(AttachmentsContext& ctx);



// ---- command bodies (one file each group)
asio::awaitable<Result<Json, CmdError>> cmd_import(AttachmentsContext& ctx, const nlohmann::json& args);
asio::awaitable<Result<Json, CmdError>> cmd_delete(AttachmentsContext& ctx, std::string id);
asio::awaitable<Result<Json, CmdError>> cmd_rename(AttachmentsContext& ctx, std::string id, std::string filename);
struct FolderAssignment {
  std::string id;
  std::string folder;
};
// One element of `assignments`: {"id", "folder"} or [id, folder].
Result<FolderAssignment, RecordReadError> read_attachment_folder_assignment(const nlohmann::json& value);
asio::awaitable<Result<Json, CmdError>> cmd_set_folders(AttachmentsContext& ctx, std::vector<FolderAssignment> a);
asio::awaitable<Result<Json, CmdError>> cmd_catalog_list(AttachmentsContext& ctx);
asio::awaitable<Result<Json, CmdError>> cmd_export(AttachmentsContext& ctx, std::string id, std::string destination,
                                                   bool overwrite);
asio::awaitable<Result<Json, CmdError>> cmd_read_text(AttachmentsContext& ctx, std::string id);
asio::awaitable<Result<Json, CmdError>> cmd_read_extracted_text(AttachmentsContext& ctx, std::string id);
asio::awaitable<Result<Json, CmdError>> cmd_read_structured(AttachmentsContext& ctx, std::string id, std::string kind);
// Its errors are plain texts ("oversize:67108864", "join") or the argument
// refusal record.
asio::awaitable<Result<Json, Json>> cmd_extract_ephemeral(const nlohmann::json& args);
asio::awaitable<Result<Json, CmdError>> cmd_unused_list(AttachmentsContext& ctx);
asio::awaitable<Result<Json, CmdError>> cmd_clean_unused(AttachmentsContext& ctx, std::vector<std::string> ids);

}  // namespace zuvo::attachments::detail_cmd
