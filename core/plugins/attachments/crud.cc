// Catalog mutations in place: delete (tombstone), rename, folder placement.
#include "core/plugins/attachments/commands_internal.h"

#include "core/co_try.h"
#include "core/plugins/vault_indices/calendar_dates.h"
#include "protocol/canonical_json.h"

namespace zuvo::attachments {

// Edits catalog entries in one sequence: take the write hold, then the slot guard, check the
// arguments, read vault.meta, load the catalog into a guard, change it in memory and write it back
// whole. An error before the write leaves the stored catalog as it was, since the edits live only
// in the guard. The change counter is bumped after the inner block has ended and released its
// locks. Folder texts are normalized first, so two spellings of one folder compare equal.
std::optional<std::string> normalize_attachment_folder(std::string_view text) {
  std::string_view t = vault_indices::trim_white_space(text);
  if (t.empty()) return std::string();
  if (t.find('\0') != std::string_view::npos || t.find('\\') != std::string_view::npos) return std::nullopt;
  std::string out;
  size_t start = 0;
  // " a//b/ " is trimmed to "a//b/" and becomes "a/b/": empty components are dropped and each kept
  // one gets a trailing slash. After the last slash, start equals t.size(), where substr still
  // yields an empty component.
  while (start <= t.size()) {
    size_t slash = t.find('/', start);
    std::string_view c = t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Dot components are refused, not resolved, so "a/../b" gives no folder at all.
    if (c == "." || c == "..") return std::nullopt;
    if (!c.empty()) {
      out.append(c);
      out.push_back('/');
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Text made of slashes alone, such as "//", ends up the same as blank text.
  if (out.empty()) return std::string();
  return normalize_nfc(out);
}

namespace detail_cmd {
namespace {

void id_parse_failed() {
  log_event(LogLevel::Debug, kCmdTarget, {{"stage", "id_parse"}, {"error_kind", "InvalidId"}});
}

}  // namespace

// Works in stages that can be repeated: tombstone in the catalog, tombstone queue, blob, text
// cache. A second call after a partial failure finds the entry no longer live, skips the catalog
// write and carries on with the remaining stages.
asio::awaitable<Result<Json, CmdError>> cmd_delete(AttachmentsContext& ctx, std::string id_text) {
  bool changed = false;
  {
    CatalogWriteHold hold = co_await hold_catalog_for_write();
    ActiveVault active = take_active(ctx.state);
    auto root = CO_TRY(vault_root(ctx, active.id));
    auto id = parse_attachment_id_hex(id_text);
    if (!id) {
      id_parse_failed();
      co_return err("InvalidId");
    }
    // The hex is made anew from the parsed id, so the catalog key and the blob name don't depend
    // on how the caller spelled it.
    const std::string hex = attachment_id_hex(*id);
    if (!active.unlocked()) co_return err("Locked");
    auto gen = co_await load_attachments_catalog_singleton(ctx.io, root / "vault.meta");
    if (!gen) co_return meta_error(gen.error());
    auto guard = co_await lock_catalog_for_write(ctx.io, root, *active.tier, *gen, std::move(hold));
    if (!guard) co_return catalog_read_error(guard.error());
    CatalogWriteGuard& g = *guard;
    bool was_present = false;
    bool queue = false;
    auto it = g.catalog.find(hex);
    if (it != g.catalog.end()) {
      // Set for an entry already tombstoned too, so a retry queues it again. An id the catalog
      // doesn't know is not queued, but its files are still removed.
      queue = true;
      if (it->second.is_live()) {
        it->second = tombstone_entry(it->second, ctx.provider.now_unix_secs());
        // The tombstone is stored before the blob is unlinked, so a failure in between can't leave
        // a live entry whose blob this call removed.
        CO_TRY_VOID(co_await write_guarded_catalog(ctx.io, root, g));
        was_present = true;
      }
    }
    if (queue) {
      auto q = co_await record_attachment_tombstones(ctx.io, root, *id);
      if (!q) co_return err("Io", IoFailureKind::Other);
    }
    auto rb = co_await ctx.io.remove_file(blob_path(root, hex));
    // A missing blob counts as removed; otherwise a repeated delete would stop here and never
    // reach the text cache.
    if (!rb && rb.error() != IoFailureKind::NotFound) {
      log_event(LogLevel::Error, kCmdTarget,
                {{"message", "attachment_delete blob unlink failed"}, {"stage", "blob_unlink"}, {"error_kind", "Io"},
                 {"io_failure_kind", io_failure_kind_name(rb.error())}});
      co_return err("Io", rb.error());
    }
    auto rt = co_await remove_text_cache(ctx.io, root, *id);
    if (!rt) {
      log_event(LogLevel::Error, kCmdTarget,
                {{"message", "attachment_delete extracted-text cache unlink failed"}, {"stage", "text_cache_unlink"},
                 {"error_kind", "Io"}, {"io_failure_kind", io_failure_kind_name(rt.error())}});
      co_return err("Io", rt.error());
    }
    log_event(LogLevel::Info, kCmdTarget,
              {{"stage", "success"}, {"event", "attachment_deleted"}, {"was_present", was_present ? "true" : "false"}});
    changed = true;
  }
  if (changed) note_local_change(ctx);
  co_return Json(nullptr);
}

asio::awaitable<Result<Json, CmdError>> cmd_rename(AttachmentsContext& ctx, std::string id_text, std::string filename) {
  {
    CatalogWriteHold hold = co_await hold_catalog_for_write();
    ActiveVault active = take_active(ctx.state);
    auto root = CO_TRY(vault_root(ctx, active.id));
    auto id = parse_attachment_id_hex(id_text);
    if (!id) {
      id_parse_failed();
      co_return err("InvalidId");
    }
    const std::string hex = attachment_id_hex(*id);
    const std::string name(vault_indices::trim_white_space(filename));
    // Tested after trimming, so a name of white space alone is refused. This check comes before
    // the lock check, so a locked vault also answers EmptyFilename.
    if (name.empty()) co_return err("EmptyFilename");
    if (!active.unlocked()) co_return err("Locked");
    auto gen = co_await load_attachments_catalog_singleton(ctx.io, root / "vault.meta");
    if (!gen) co_return meta_error(gen.error());
    auto guard = co_await lock_catalog_for_write(ctx.io, root, *active.tier, *gen, std::move(hold));
    if (!guard) co_return catalog_read_error(guard.error());
    CatalogWriteGuard& g = *guard;
    auto it = g.catalog.find(hex);
    // A tombstoned entry is still in the map, so finding the key is not enough.
    if (it == g.catalog.end() || !it->second.is_live()) co_return err("AttachmentNotFound");
    it->second.filename = name;
    it->second.updated_at = ctx.provider.now_unix_secs();
    it->second.version += 1;
    CO_TRY_VOID(co_await write_guarded_catalog(ctx.io, root, g));
    log_event(LogLevel::Info, kCmdTarget, {{"stage", "success"}, {"event", "attachment_renamed"}});
  }
  note_local_change(ctx);
  co_return Json(nullptr);
}

Result<FolderAssignment, RecordReadError> read_attachment_folder_assignment(const nlohmann::json& value) {
  auto pair = TRY(read_text_pair(value, "id", "folder"));
  return FolderAssignment{std::move(pair.first), std::move(pair.second)};
}

// Places all the attachments or none: the whole list is parsed before the catalog is read, and one
// write stores all the changes.
asio::awaitable<Result<Json, CmdError>> cmd_set_folders(AttachmentsContext& ctx, std::vector<FolderAssignment> in) {
  {
    CatalogWriteHold hold = co_await hold_catalog_for_write();
    ActiveVault active = take_active(ctx.state);
    auto root = CO_TRY(vault_root(ctx, active.id));
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& a : in) {
      auto id = parse_attachment_id_hex(a.id);
      if (!id) {
        id_parse_failed();
        co_return err("InvalidId");
      }
      auto folder = normalize_attachment_folder(a.folder);
      if (!folder) {
        log_event(LogLevel::Debug, kCmdTarget, {{"stage", "folder_parse"}, {"error_kind", "InvalidFolder"}});
        co_return err("InvalidFolder");
      }
      pairs.emplace_back(attachment_id_hex(*id), std::move(*folder));
    }
    // An empty list needs no keys, so it succeeds even on a locked vault.
    if (!pairs.empty()) {
      if (!active.unlocked()) co_return err("Locked");
      auto gen = co_await load_attachments_catalog_singleton(ctx.io, root / "vault.meta");
      if (!gen) co_return meta_error(gen.error());
      auto guard = co_await lock_catalog_for_write(ctx.io, root, *active.tier, *gen, std::move(hold));
      if (!guard) co_return catalog_read_error(guard.error());
      CatalogWriteGuard& g = *guard;
      const uint64_t now = ctx.provider.now_unix_secs();
      uint64_t changed = 0;
      for (const auto& [hex, folder] : pairs) {
        auto it = g.catalog.find(hex);
        // Returning here discards the guard's catalog, including placements already made in this
        // loop.
        if (it == g.catalog.end() || !it->second.is_live()) co_return err("AttachmentNotFound");
        // An unchanged folder keeps its version and time. If one id is listed twice, with "b" and
        // then "b/", both become "b/": the first may change the entry, the second is skipped, and
        // changed grows by one at most.
        if (it->second.folder == folder) continue;
        it->second.folder = folder;
        it->second.updated_at = now;
        it->second.version += 1;
        ++changed;
      }
      // When every entry was already in place, the catalog is not rewritten.
      if (changed > 0) {
        CO_TRY_VOID(co_await write_guarded_catalog(ctx.io, root, g));
        const std::string n = std::to_string(changed);
        log_event(LogLevel::Info, kCmdTarget, {{"stage", "success"}, {"event", "attachments_placed"}, {"changed", n}});
      }
    }
  }
  note_local_change(ctx);
  co_return Json(nullptr);
}

}  // namespace detail_cmd
}  // namespace zuvo::attachments
