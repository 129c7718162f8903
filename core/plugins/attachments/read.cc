// Read-only commands: catalog listing, export, text preview, extracted text.
// They take no catalog lock and write nothing below the vault root.
#include "core/plugins/attachments/commands_internal.h"

#include <filesystem>

#include "core/co_try.h"
#include "core/destination_guard.h"
#include "core/plugins/attachments/extract.h"
#include "core/plugins/attachments/scheme_core.h"
#include "core/task.h"
#include "format/export_file.h"
#include "format/vault_io.h"

namespace zuvo::attachments {
namespace detail_cmd {
namespace {

// Takes its own copies of the tier and the items key, so the caller can release the guard and move
// the set into a pool job. The tier is dereferenced, so callers test unlocked() first.
UnlockedKeySet key_set(const ActiveVault& a) {
  return UnlockedKeySet{a.tier->copy(), a.items_key.copy(), a.items_key_id};
}

}  // namespace

// Lists the live entries that belong to no chat. A failed read of vault.meta ends in an error, but
// a catalog that cannot be read gives an empty list and still counts as success.
asio::awaitable<Result<Json, CmdError>> cmd_catalog_list(AttachmentsContext& ctx) {
  std::vector<CatalogListingEntry> rows;
  {
    // This block bounds the life of the tier copy, the derived key and the decoded catalog; only
    // the finished rows outlive it.
    ActiveVault active = take_active(ctx.state);
    auto root = CO_TRY(vault_root(ctx, active.id));
    if (!active.unlocked()) co_return err("Locked");
    KeyTier tier = active.tier->copy();
    // Released before the first co_await, so the guard is not held while the coroutine is
    // suspended. What follows uses the tier copy made just above.
    active.guard.release();
    auto gen = co_await load_attachments_catalog_singleton(ctx.io, root / "vault.meta");
    if (!gen) co_return meta_error(gen.error());
    // The subkey depends on the version stored in vault.meta, so that file has to be read before
    // the catalog can be opened.
    Key32 key = singleton_subkey(tier, gen->version5, subkey_label::kAttachmentCatalog);
    auto catalog = co_await read_catalog(ctx.io, root / kCatalogFileName, key.span(), gen->vault_id, gen->version5);
    if (catalog) {
      for (const auto& [id, e] : *catalog)
        if (e.is_live() && !e.chat) rows.push_back(listing_row(id, e));
    }
  }
  const std::string n = std::to_string(rows.size());
  log_event(LogLevel::Debug, kReadTarget, {{"stage", "success"}, {"event", "catalog_listed"}, {"count", n}});
  co_return Json::parse(serialize_listing(rows));
}

// Checks run in a fixed order: id, destination, lock state, catalog, blob. With a locked vault a
// bad destination therefore still answers InvalidDestination, not Locked. Success answers JSON
// null.
asio::awaitable<Result<Json, CmdError>> cmd_export(AttachmentsContext& ctx, std::string id_text, std::string destination,
                                                   bool overwrite) {
  ActiveVault active = take_active(ctx.state);
  active.guard.release();  // the copies are enough; no lock across file work
  auto root = CO_TRY(vault_root(ctx, active.id));
  // Neither the provider's base directory nor the vault's root may receive an export.
  std::vector<std::optional<Path>> roots = {ctx.provider.base_dir(), root};
  auto id = parse_attachment_id_hex(id_text);
  if (!id) co_return err("InvalidId");
  const Path dest(destination);
  std::error_code ec;
  // Logs the kind of refusal only; the destination path stays out of the log.
  auto dest_refused = [] {
    log_event(LogLevel::Debug, kCmdTarget, {{"stage", "dest_check"}, {"error_kind", "InvalidDestination"}});
  };
  // The error_code overload does not throw. A path that cannot be examined counts as no directory
  // here and goes on to the next check, as does an empty one.
  if (!destination.empty() && std::filesystem::is_directory(dest, ec)) {
    dest_refused();
    co_return err("InvalidDestination");
  }
  // Only OutsideRoots lets the export go on; any other verdict is refused. The empty path is
  // caught first, so it never reaches the tree check.
  if (destination.empty() || destination_in_vault_tree(dest, roots) != DestinationVerdict::OutsideRoots) {
    dest_refused();
    co_return err("InvalidDestination");
  }
  // Must stay ahead of the key derivation below, which dereferences active.tier.
  if (!active.unlocked()) {
    log_event(LogLevel::Debug, kCmdTarget, {{"stage", "slot_check"}, {"outcome", "vault_locked"}});
    co_return err("Locked");
  }
  auto gen = co_await load_attachments_catalog_singleton(ctx.io, root / "vault.meta");
  if (!gen) co_return meta_error(gen.error());
  std::string content_type;
  {
    // The key and the whole catalog go away at the end of this block. The content type is copied
    // out because decoding the blob needs it.
    Key32 key = singleton_subkey(*active.tier, gen->version5, subkey_label::kAttachmentCatalog);
    auto catalog = co_await read_catalog(ctx.io, root / kCatalogFileName, key.span(), gen->vault_id, gen->version5);
    if (!catalog) co_return err("Io", catalog.error());
    // Looked up by id alone, so an attachment of a chat can be exported although the listing
    // leaves it out.
    auto it = catalog->find(id_text);
    if (it == catalog->end()) {
      log_event(LogLevel::Debug, kCmdTarget, {{"stage", "catalog_lookup"}, {"outcome", "not_found"}});
      co_return err("NotFound");
    }
    content_type = it->second.content_type;
  }
  auto blob = co_await ctx.io.read(blob_path(root, id_text));
  if (!blob) {
    // A catalog entry whose blob file is gone answers the same NotFound as an unknown id; other
    // read failures keep their kind as detail.
    if (blob.error() == IoFailureKind::NotFound) co_return err("NotFound");
    co_return err("Io", blob.error());
  }
  // The job owns all it uses: the blob is moved in, the path and the keys are copies. Nothing in
  // it refers to the coroutine's locals or to ctx, and decoding and writing stay off the event
  // loop.
  auto job = [blob = std::move(*blob), ct = content_type, dest, id = *id, items = active.items_key.copy(),
              kid = active.items_key_id, overwrite]() -> Result<void, CmdError> {
    auto plain = decode_attachment_blob(blob, id, text_bytes(ct), items.span(), kid);
    if (!plain) return err("Corrupt");
    auto w = write_export_file(dest, plain->view(), overwrite);
    if (!w) {
      // An existing target gets its own code, so the caller can tell it from a disk failure and
      // ask again with overwrite set.
      if (w.error().kind == IoErrorKind::AlreadyExists) return err("TargetAlreadyExists");
      return err("Io", classify_io_error(w.error()));
    }
    return {};
  };
  auto joined = co_await run_blocking(std::move(job));
  // Two results are nested here: the outer one tells whether the job ran to its end, the inner one
  // what the export itself answered.
  if (!joined) {
    log_event(LogLevel::Error, kCmdTarget, {{"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
    co_return err("JoinFailure");
  }
  if (!*joined) {
    log_event(LogLevel::Warn, kCmdTarget, {{"stage", "export"}, {"error_kind", joined->error().kind}});
    co_return std::unexpected(joined->error());
  }
  log_event(LogLevel::Info, kCmdTarget, {{"stage", "success"}, {"event", "attachment_exported"}});
  co_return Json(nullptr);
}

namespace {

// The reading commands answer Locked, NotFound, Denied or Io, no detail.
CmdError blob_error(AttachmentBlobError e) {
  switch (e) {
    case AttachmentBlobError::Missing: return CmdError{"NotFound", std::nullopt, std::nullopt};
    case AttachmentBlobError::Undecodable: return CmdError{"Denied", std::nullopt, std::nullopt};
    // Leaves the switch for the Io answer below, which also serves as the return for a value
    // outside the enumerators.
    case AttachmentBlobError::ReadFailed: break;
  }
  return CmdError{"Io", std::nullopt, std::nullopt};
}

// Shared by the three reading commands, which then answer Io, where the export answers
// JoinFailure.
void log_join_failure() {
  log_event(LogLevel::Error, "zuvo_desktop_lib::plugins::attachments::read_text",
            {{"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
}

}  // namespace

// The lock state is tested before the root is resolved, and a root failure becomes a bare Io
// instead of vault_root's own error. The id text is handed on to the reader unparsed.
asio::awaitable<Result<Json, CmdError>> cmd_read_text(AttachmentsContext& ctx, std::string id_text) {
  ActiveVault active = take_active(ctx.state);
  if (!active.unlocked()) co_return err("Locked");
  auto root = vault_root(ctx, active.id);
  if (!root) co_return err("Io");
  // The copies must be made before the guard is released; the job then works from them without
  // touching ctx.
  UnlockedKeySet keys = key_set(active);
  active.guard.release();
  auto job = [root = *root, keys = std::move(keys), id = std::move(id_text)]() {
    return read_attachment_as_text(root, keys, id);
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) {
    log_join_failure();
    co_return err("Io");
  }
  if (!*joined) co_return std::unexpected(blob_error(joined->error()));
  co_return Json{{"text", (*joined)->text}, {"truncated", (*joined)->truncated}};
}

// Needs only the tier, not the items key. Having no extracted text is a success that answers null,
// so the caller must handle null apart from an error.
asio::awaitable<Result<Json, CmdError>> cmd_read_extracted_text(AttachmentsContext& ctx, std::string id_text) {
  ActiveVault active = take_active(ctx.state);
  if (!active.unlocked()) co_return err("Locked");
  auto root = vault_root(ctx, active.id);
  if (!root) co_return err("Io");
  KeyTier tier = active.tier->copy();
  active.guard.release();
  auto job = [root = *root, tier = std::move(tier), id = std::move(id_text)]() {
    return load_extracted_text(root, tier, id);
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) {
    log_join_failure();
    co_return err("Io");
  }
  if (!*joined) co_return Json(nullptr);
  co_return Json{{"text", (*joined)->text}, {"source_format", (*joined)->source_format},
                 {"truncated", (*joined)->truncated}};
}

// The reader answers a variant, and the type it holds picks the JSON shape: rows give a grid,
// blocks a list, a failure an error.
asio::awaitable<Result<Json, CmdError>> cmd_read_structured(AttachmentsContext& ctx, std::string id_text,
                                                            std::string kind) {
  ActiveVault active = take_active(ctx.state);
  if (!active.unlocked()) co_return err("Locked");
  auto root = vault_root(ctx, active.id);
  if (!root) co_return err("Io");
  UnlockedKeySet keys = key_set(active);
  active.guard.release();
  auto job = [root = *root, keys = std::move(keys), id = std::move(id_text), kind = std::move(kind)]() {
    return read_structured_attachment(root, keys, id, kind);
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) {
    log_join_failure();
    co_return err("Io");
  }
  // Tested by type, not by content, so a sheet without rows answers an empty grid and not
  // NotFound.
  if (auto* rows = std::get_if<std::vector<XlsxRow>>(&*joined)) {
    Json grid = Json::array();
    // Rows may differ in length and are not padded: {"a","b"} and {"c"} become [["a","b"],["c"]].
    for (auto& r : *rows) grid.push_back(Json(std::move(r)));
    co_return Json{{"kind", "grid"}, {"rows", std::move(grid)}};
  }
  if (auto* blocks = std::get_if<std::vector<DocxBlock>>(&*joined)) {
    Json list = Json::array();
    // A paragraph that is no heading carries an explicit null level, so the key is present in each
    // block.
    for (auto& b : *blocks)
      list.push_back(Json{{"heading_level", b.heading_level ? Json(*b.heading_level) : Json(nullptr)},
                          {"text", std::move(b.text)}});
    co_return Json{{"kind", "blocks"}, {"blocks", std::move(list)}};
  }
  if (auto* f = std::get_if<StructuredBlobFailure>(&*joined)) co_return std::unexpected(blob_error(f->code));
  co_return err("NotFound");  // neither "xlsx" nor "docx"
}

}  // namespace detail_cmd
}  // namespace zuvo::attachments
