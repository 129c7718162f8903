// Unused attachments (listing and cleanup) and the stray-blob sweep.
#include "core/plugins/attachments/commands_internal.h"

#include <cstring>
#include <unordered_set>

#include "core/co_try.h"
#include "core/plugins/attachments/ref_scan.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::attachments {
namespace detail_cmd {
namespace {

// Seven days in seconds (7 * 86400), compared with ages taken from now_unix_secs: an entry 604799
// seconds old stays off the unused list, one 604800 seconds old is on it.
constexpr uint64_t kUnusedMinAge = 604'800;
constexpr std::string_view kAttachmentsTarget = "zuvo_core::attachments";

// An unset gate counts as NotEnrolled. Both commands refuse only on NotProven, so a vault without
// sync passes.
asio::awaitable<CorpusState> corpus(AttachmentsContext& ctx, const Path& root) {
  if (!ctx.corpus_complete) co_return CorpusState::NotEnrolled;
  co_return co_await ctx.corpus_complete(ctx.io, root);
}

// An unset scanner gives a successful empty set, not an error, so callers can tell "no chats
// stored" from "chats could not be read".
asio::awaitable<ChatRefs> chats(AttachmentsContext& ctx, const Path& root) {
  if (!ctx.scan_chats) co_return std::set<std::string>{};
  co_return co_await ctx.scan_chats(ctx.io, root);
}

// True only when the vault's generation keeps chats from being checked.
asio::awaitable<bool> chat_refs_unprovable(VaultIo& io, const Path& root) {
  auto bytes = co_await io.read(root / "vault.meta");
  // An unreadable or unparsable meta file answers false here. The callers load the same file again
  // through load_attachments_catalog_singleton and report the failure from there.
  if (!bytes) co_return false;
  // Zuv6 is answered before parse_vault_meta is tried, while Zuv5 counts only once the file has
  // parsed.
  if (vault_meta_is(*bytes, VaultMetaGeneration::Zuv6)) co_return true;
  auto meta = parse_vault_meta(*bytes);
  if (!meta) co_return false;
  co_return vault_meta_is(*bytes, VaultMetaGeneration::Zuv5);
}

// Only a read failure keeps its I/O kind; every other scan failure is reported as NoteScanFailed.
std::unexpected<CmdError> scan_error(const RefScanError& e) {
  if (e.kind == RefScanError::Kind::Io) return err("Io", e.io);
  return err("NoteScanFailed");
}

}  // namespace

// Lists live entries that no note or chat names and that have reached the minimum age. It changes
// nothing and its answer can be stale by the time the user acts on it, which is why
// cmd_clean_unused gathers the references again instead of relying on this list.
asio::awaitable<Result<Json, CmdError>> cmd_unused_list(AttachmentsContext& ctx) {
  std::vector<CatalogListingEntry> rows;
  {
    ActiveVault active = take_active(ctx.state);
    auto root = CO_TRY(vault_root(ctx, active.id));
    // The clock is read before the scans, so ages refer to the start of the command however long
    // the scans take.
    const uint64_t start = ctx.provider.now_unix_secs();
    // While notes may still be missing from this device, an attachment they name would look
    // unused, so no list is given at all.
    if (co_await corpus(ctx, root) == CorpusState::NotProven) {
      log_event(LogLevel::Info, kCleanupTarget,
                {{"message", "attachment_unused_list refused: corpus not proven complete"}, {"stage", "corpus_gate"},
                 {"event", "unused_list_refused"}});
      co_return err("CorpusIncomplete");
    }
    if (co_await chat_refs_unprovable(ctx.io, root)) co_return err("ConversationsNotProvable");
    ChatRefs chat_refs = co_await chats(ctx, root);
    // This check has to come before the subkey derivation below, which dereferences active.tier.
    if (!active.unlocked()) co_return err("Locked");
    auto gen = co_await load_attachments_catalog_singleton(ctx.io, root / "vault.meta");
    if (!gen) co_return meta_error(gen.error());
    Key32 key = singleton_subkey(*active.tier, gen->version5, subkey_label::kAttachmentCatalog);
    // This is the lenient reader: a catalog that is missing or does not decode gives an empty
    // list, and only a read failure becomes an error.
    auto catalog = co_await read_catalog(ctx.io, root / kCatalogFileName, key.span(), gen->vault_id, gen->version5);
    if (!catalog) co_return err("Io", catalog.error());
    notes::NoteKeys keys{active.items_key.copy(), active.items_key_id};
    auto refs = co_await scan_attachment_references(ctx.io, root / "notes", keys);
    if (!refs) co_return scan_error(refs.error());
    // A failed chat scan does not end the listing. Every chat-scope entry is then treated as
    // referenced, so the list may be too short but does not offer those entries for cleanup.
    if (chat_refs) {
      refs->insert(chat_refs->begin(), chat_refs->end());
    } else {
      log_event(LogLevel::Debug, kAttachmentsTarget,
                {{"event", "unused_list_chat_scan_failed"}, {"error_kind", chat_refs.error().debug}});
      for (const auto& [id, e] : *catalog)
        if (e.chat) refs->insert(id);
    }
    for (const auto& [id, e] : *catalog) {
      if (!e.is_live() || refs->count(id)) continue;
      // Both times are unsigned, so a creation time ahead of the clock would wrap to a huge age.
      // With created_at 2000 and start 1000 the age becomes 0 and the entry is left out.
      const uint64_t age = e.created_at > start ? 0 : start - e.created_at;
      if (age < kUnusedMinAge) continue;
      rows.push_back(listing_row(id, e));
    }
  }
  const std::string n = std::to_string(rows.size());
  log_event(LogLevel::Debug, kCleanupTarget, {{"stage", "success"}, {"event", "attachment_unused_listed"}, {"count", n}});
  co_return Json::parse(serialize_listing(rows));
}

// Turns the requested ids that are live and unreferenced into tombstones, then removes their
// files. The work runs in three stages: gather references, commit the catalog, clean up on disk.
// An error before or at the commit ends the command with no blob removed; failures after it are
// only logged.
asio::awaitable<Result<Json, CmdError>> cmd_clean_unused(AttachmentsContext& ctx, std::vector<std::string> ids_in) {
  uint64_t deleted = 0, skipped = 0, reclaimed = 0;
  {
    CatalogWriteHold hold = co_await hold_catalog_for_write();
    ActiveVault active = take_active(ctx.state);
    auto root = CO_TRY(vault_root(ctx, active.id));
    std::vector<std::pair<std::string, AttachmentId>> requested;
    // All ids are parsed before any other work, so one malformed id refuses the whole request. The
    // hex text is rebuilt from the parsed id, giving the catalog lookup and the duplicate check a
    // single spelling to compare.
    for (const auto& t : ids_in) {
      auto id = parse_attachment_id_hex(t);
      if (!id) co_return err("InvalidId");
      requested.emplace_back(attachment_id_hex(*id), *id);
    }
    if (co_await corpus(ctx, root) == CorpusState::NotProven) {
      log_event(LogLevel::Warn, kCleanupTarget,
                {{"message", "attachment_clean_unused refused: corpus not proven complete"}, {"stage", "corpus_gate"},
                 {"event", "clean_unused_refused"}});
      co_return err("CorpusIncomplete");
    }
    if (!active.unlocked()) co_return err("Locked");
    if (co_await chat_refs_unprovable(ctx.io, root)) co_return err("ConversationScanFailed");
    ChatRefs chat_refs = co_await chats(ctx, root);
    // Unlike the listing, a failed chat scan stops here: without the chat references nothing may
    // be deleted.
    if (!chat_refs) {
      log_event(LogLevel::Debug, kAttachmentsTarget,
                {{"event", "clean_unused_chat_scan_failed"}, {"error_kind", chat_refs.error().debug}});
      co_return err("ConversationScanFailed");
    }
    auto gen = co_await load_attachments_catalog_singleton(ctx.io, root / "vault.meta");
    if (!gen) co_return meta_error(gen.error());
    notes::NoteKeys keys{active.items_key.copy(), active.items_key_id};
    auto refs = co_await scan_attachment_references(ctx.io, root / "notes", keys);
    if (!refs) co_return scan_error(refs.error());
    refs->insert(chat_refs->begin(), chat_refs->end());
    // The hold taken at the start moves into the guard instead of being released and taken again,
    // so it spans the reference scans as well as the rewrite.
    auto guard = co_await lock_catalog_for_write(ctx.io, root, *active.tier, *gen, std::move(hold));
    if (!guard) co_return catalog_read_error(guard.error());
    CatalogWriteGuard& g = *guard;
    std::vector<std::pair<AttachmentId, uint64_t>> doomed;
    std::vector<std::string> doomed_hex;
    for (const auto& [hex, id] : requested) {
      auto it = g.catalog.find(hex);
      // Tombstones are written only after this loop, so a repeated id would still look live the
      // second time. For the request A, A, B with both unused, the result is deleted 2 and skipped
      // 1.
      const bool already_chosen = std::find(doomed_hex.begin(), doomed_hex.end(), hex) != doomed_hex.end();
      if (it == g.catalog.end() || !it->second.is_live() || refs->count(hex) || already_chosen) {
        ++skipped;
        continue;
      }
      doomed.emplace_back(id, it->second.size);
      doomed_hex.push_back(hex);
    }
    if (!doomed.empty()) {
      // One timestamp serves the whole batch, so all its tombstones carry the same deletion time.
      const uint64_t now = ctx.provider.now_unix_secs();
      for (const auto& hex : doomed_hex) {
        auto it = g.catalog.find(hex);
        it->second = tombstone_entry(it->second, now);
      }
      // This write is the commit point and must precede the unlinks. If the process stops after
      // it, the leftover blobs belong to tombstoned ids and sweep_stray_blobs removes them; in the
      // reverse order a live entry could lose its content.
      CO_TRY_VOID(co_await write_guarded_catalog(ctx.io, root, g));
      for (const auto& [id, size] : doomed) {
        (void)size;
        if (!co_await record_attachment_tombstones(ctx.io, root, id))
          log_event(LogLevel::Warn, kCleanupTarget,
                    {{"message", "attachment_clean_unused tombstone queue write failed"}, {"stage", "tombstone_queue"}});
      }
      for (const auto& [id, size] : doomed) {
        // A cache file that cannot be removed does not keep the blob from being removed.
        if (auto t = co_await remove_text_cache(ctx.io, root, id); !t)
          log_event(LogLevel::Warn, kCleanupTarget,
                    {{"message", "attachment_clean_unused ZUE1 cache unlink failed; left as a stray"},
                     {"stage", "text_cache_unlink"}, {"io_failure_kind", io_failure_kind_name(t.error())}});
        auto b = co_await ctx.io.remove_file(blob_path(root, attachment_id_hex(id)));
        // Only a blob removed by this call adds to the reclaimed bytes, using the size from its
        // catalog entry. A blob that is already gone is not logged and adds nothing.
        if (b) {
          reclaimed += size;
        } else if (b.error() != IoFailureKind::NotFound) {
          log_event(LogLevel::Warn, kCleanupTarget,
                    {{"message",
                      "attachment_clean_unused blob unlink failed post-catalog-commit; left as a stray file for the "
                      "unlock-time scan"},
                     {"stage", "blob_unlink"}, {"io_failure_kind", io_failure_kind_name(b.error())}});
        }
      }
    }
    deleted = doomed.size();
    const std::string d = std::to_string(deleted), s = std::to_string(skipped);
    log_event(LogLevel::Info, kCleanupTarget,
              {{"stage", "success"}, {"event", "attachment_cleanup_done"}, {"deleted", d}, {"skipped", s}});
  }
  // Runs after the block has released the guard and the vault slot, and only if the catalog was
  // changed.
  if (deleted >= 1) note_local_change(ctx);
  co_return Json{{"deleted", deleted}, {"skipped", skipped}, {"bytes_reclaimed", reclaimed}};
}

}  // namespace detail_cmd

// Removes files in the attachments directory that are named by an attachment id without a live
// catalog entry. The caller gets no result: each early exit just logs, or stays silent if the
// directory does not exist.
asio::awaitable<void> sweep_stray_blobs(AttachmentsContext& ctx) {
  using namespace detail_cmd;
  auto skipped = [](std::string_view reason) {
    log_event(LogLevel::Warn, kCleanupTarget, {{"event", "stray_scan_skipped"}, {"reason", reason}});
  };
  auto io_event = [](IoFailureKind k) {
    log_event(LogLevel::Warn, kCleanupTarget, {{"event", "stray_scan_io"}, {"io_failure_kind", io_failure_kind_name(k)}});
  };
  // One look at the slot map: the id and a copy of its key tier.
  std::optional<VaultId> vid;
  std::optional<KeyTier> tier;
  {
    ActiveVault active = take_active(ctx.state);
    vid = active.id;
    // The tier is copied so that the slot is not held during the file work below.
    if (active.tier) tier = active.tier->copy();
  }
  auto root = resolve_vault_root_io(ctx.provider, vid);
  if (!root) {
    skipped("vault_dir_resolution_failed");
    co_return;
  }
  if (!tier) {
    skipped("slot_not_unlocked");
    co_return;
  }
  auto gen = co_await load_attachments_catalog_singleton(ctx.io, *root / "vault.meta");
  if (!gen) {
    if (gen.error().invalid) {
      skipped("invalid_vault_meta");
    } else {
      log_event(LogLevel::Warn, kCleanupTarget,
                {{"event", "stray_scan_skipped"}, {"reason", "meta_io"},
                 {"io_failure_kind", io_failure_kind_name(gen.error().io)}});
    }
    co_return;
  }
  Key32 key = singleton_subkey(*tier, gen->version5, subkey_label::kAttachmentCatalog);
  // The catalog and the directory are both read under this lock. If a rewrite could fall between
  // the two reads, a newly added blob might be missing from the live set and be deleted. The lock
  // comes before the quiesce permit, as in the catalog mutations.
  auto lock = co_await catalog_write_lock().lock();
  auto permit = co_await quiesce_shared();
  auto copies = co_await ctx.io.candidates(*root / kCatalogFileName);
  if (!copies) {
    io_event(copies.error());
    co_return;
  }
  // Without a catalog that decodes nothing is removed: a missing or damaged
  // catalog must never turn live blobs into strays.
  if (copies->empty()) {
    log_event(LogLevel::Debug, kCleanupTarget, {{"event", "stray_scan_skipped"}, {"reason", "catalog_missing"}});
    co_return;
  }
  std::optional<AttachmentCatalog> catalog;
  // The first copy that decodes is used and later ones are not looked at. A catalog that decodes
  // but has no entries still counts, and then every blob is a stray.
  for (const Bytes& c : *copies) {
    auto d = decode_attachments_catalog(key.span(), gen->vault_id, c);
    if (d) {
      catalog = std::move(*d);
      break;
    }
  }
  if (!catalog) {
    skipped("catalog_undecodable");
    co_return;
  }
  std::unordered_set<std::string> live;
  // Tombstoned ids are left out on purpose: their blobs are what an interrupted cleanup leaves
  // behind.
  for (const auto& [id, e] : *catalog)
    if (e.is_live()) live.insert(id);
  const Path dir = *root / kAttachmentsDirName;
  auto entries = co_await ctx.io.list_dir(dir);
  if (!entries) {
    // A missing directory just means there is nothing to sweep.
    if (entries.error() != IoFailureKind::NotFound) io_event(entries.error());
    co_return;
  }
  uint64_t removed = 0;
  for (const auto& e : *entries) {
    // A file whose name is not an attachment id is never touched.
    if (!parse_attachment_id_hex(e.name) || live.count(e.name)) continue;
    auto r = co_await ctx.io.remove_file(dir / e.name);
    if (r) {
      ++removed;
    } else if (r.error() != IoFailureKind::NotFound) {
      // Any failure other than an absent file ends the sweep at once, and the count of blobs
      // removed so far is then not logged.
      io_event(r.error());
      co_return;
    }
  }
  if (removed > 0) {
    const std::string n = std::to_string(removed);
    log_event(LogLevel::Info, kCleanupTarget, {{"event", "stray_blobs_reclaimed"}, {"count", n}});
  }
}

}  // namespace zuvo::attachments
