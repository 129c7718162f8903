// One pass of the OCR backlog, one attachment at a time on the blocking pool.
#include "desktop/shell/features/ocr_backlog.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/plugins/attachments/catalog.h"
#include "core/plugins/attachments/extract.h"
#include "core/plugins/attachments/ref_registry.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/notes/search_sync_core/search_sync.h"
#include "core/plugins/prefs/load.h"
#include "core/task.h"
#include "core/test_kill_switch.h"
#include "core/vault_meta_identity.h"
#include "desktop/runtime/handles.h"
#include "desktop/runtime/logging.h"

namespace zuvo::desktop {
namespace {

// Finds the attachments without cached text, then takes them one by one: extract on the blocking
// pool, store under the vault slot's guard, refresh the search documents of the notes that refer
// to the attachment, report progress. The coroutine keeps the vault id it started on and compares
// it before each extraction and again before each write, because a lock or a switch can happen at
// any await. Extracted text is wiped on the paths that drop it and after it is stored. The search
// index is persisted once, after the last item.
constexpr std::string_view kQueueTarget = "zuvo_desktop_lib::plugins::attachments::ocr_queue";
constexpr std::string_view kRefreshTarget = "zuvo_desktop_lib::plugins::notes::search_sync";

struct BacklogItem {
  std::string id;
  std::string content_type;
  std::string filename;
};

// The identity travels with the items so that the later jobs derive their subkeys from it without
// reading vault.meta again.
struct Listing {
  VaultMetaIdentity identity;
  std::vector<BacklogItem> items;
};

void emit_ocr_backlog_progress(App& app, uint64_t remaining, uint64_t done) {
  Json payload = Json::object();
  payload["remaining"] = remaining;
  payload["done"] = done;
  app.emit("ocr-backlog-progress", payload);
}

// A stored "unsupported" record counts as none: it is a passing lack of
// text, and an older import may have stored one.
bool has_usable_record(const Path& root, KeyView text_key, const AccountHash& vault, const attachments::AttachmentId& id) {
  auto rec = attachments::read_text_cache(root, text_key, vault.span(), id);
  const bool usable = rec && rec->status != attachments::ExtractionStatus::Unsupported;
  // Only the status is wanted, but reading the record brings its text into memory too, so that
  // copy is wiped here.
  if (rec) secure_wipe(rec->text.data(), rec->text.size());
  return usable;
}

// None means that vault.meta or an existing catalog could not be read; a vault without a catalog
// file gives an empty listing. The caller ends the pass quietly in both cases.
std::optional<Listing> list_backlog(const Path& root, const KeyTier& tier) {
  auto identity = read_vault_meta_identity(root / "vault.meta");
  if (!identity) return std::nullopt;
  const Key32 catalog_key = singleton_subkey(tier, identity->v2_family, subkey_label::kAttachmentCatalog);
  const Key32 text_key = singleton_subkey(tier, identity->v2_family, subkey_label::kAttachmentText);
  attachments::AttachmentCatalog catalog;
  std::error_code ec;
  // The error_code overload keeps a failing lookup from throwing; it then counts as a missing
  // file.
  if (std::filesystem::exists(root / "vault.attachments", ec)) {
    auto loaded = attachments::load_attachments_catalog(root / "vault.attachments", catalog_key.span(),
                                                        identity->account.span());
    if (!loaded) return std::nullopt;
    catalog = std::move(*loaded);
  }
  Listing out{*identity, {}};
  for (const auto& [hex, entry] : catalog) {
    const auto kind = attachments::extraction_kind_for(entry.content_type, entry.filename);
    if (kind != attachments::ExtractionKind::Pdf && kind != attachments::ExtractionKind::Image) continue;
    auto id = attachments::parse_attachment_id_hex(hex);
    // Ids that do not parse are skipped, not treated as a failure. With one cached PDF, two
    // uncached images and one entry of another kind, the listing holds the two images.
    if (!id || has_usable_record(root, text_key.span(), identity->account, *id)) continue;
    out.items.push_back({hex, entry.content_type, entry.filename});
  }
  return out;
}

// The item's text, none when it needs none or has none (not counted).
std::optional<attachments::ExtractedTextRecord> extract_item(const Path& root, const attachments::UnlockedKeySet& keys,
                                                             const VaultMetaIdentity& identity, const BacklogItem& item) {
  const Key32 text_key = singleton_subkey(keys.tier, identity.v2_family, subkey_label::kAttachmentText);
  auto id = attachments::parse_attachment_id_hex(item.id);
  // Checked again although the listing did so: a text may have been stored while earlier items
  // were being worked on.
  if (!id || has_usable_record(root, text_key.span(), identity.account, *id)) return std::nullopt;
  auto text = attachments::read_and_extract_attachment(root, keys, item.id, item.content_type, item.filename);
  // An unsupported result is wiped and not stored, so a later pass can try the attachment again.
  if (!text || text->status == attachments::ExtractionStatus::Unsupported) {
    if (text) secure_wipe(text->text.data(), text->text.size());
    return std::nullopt;
  }
  return text;
}

// Takes over the text and wipes it once the write has been tried, so the caller must move it in
// and keep no copy.
bool store_item(const Path& root, const KeyTier& tier, const VaultMetaIdentity& identity, const BacklogItem& item,
                attachments::ExtractedTextRecord text) {
  const Key32 text_key = singleton_subkey(tier, identity.v2_family, subkey_label::kAttachmentText);
  if (auto id = attachments::parse_attachment_id_hex(item.id))
    (void)attachments::write_text_cache(root, text_key.span(), identity.account.span(), *id, text);
  secure_wipe(text.text.data(), text.text.size());
  return true;
}

}  // namespace

asio::awaitable<void> refresh_transcript_search_docs(App& app, UnlockHandles& handles, const std::string& attachment) {
  auto registry = app.state<attachments::AttachmentRefRegistry>();
  auto rt = app.state<SearchRuntime>();
  if (!registry || !rt || !rt->search) co_return;
  // The note ids are copied out inside the inner block so that the registry's lock is released
  // before the notes are read and the search documents rebuilt, both of which await.
  std::vector<std::string> notes;
  {
    auto lock = co_await attachments::read_attachment_refs_async(registry);
    for (const auto& [note, ids] : registry->refs)  // ordered by note id
      if (ids.count(attachment)) notes.push_back(note);
  }
  if (notes.empty()) co_return;
  notes::NotesContext nctx = notes_context(handles);
  search::SearchSyncContext sctx{*handles.state, *rt->search, local_vault_io(), *handles.paths, rt->attachments};
  for (const std::string& note : notes) {
    auto text = co_await notes::note_read(nctx, note);
    // A note that cannot be read is passed over and the remaining ones are still refreshed.
    if (!text) continue;
    // The title has to be taken before the call below moves the text away; a note without one gets
    // an empty title.
    std::string title = notes::extract_title(*text).value_or("");
    co_await search::refresh_note_attachment_texts(sctx, note, std::move(title), std::move(*text));
  }
  log_event(LogLevel::Info, kRefreshTarget, {{"event", "transcript_search_docs_refreshed"}});
}

namespace {

bool ocr_turned_off(const Path& root, const VaultRuntimeState& state) {
  auto prefs = prefs::read_prefs_if_readable(root, state);
  // Preferences that cannot be read do not count as turned off, so the pass goes ahead.
  return prefs && !prefs->attachment_ocr_enabled;
}

asio::awaitable<void> run_ocr_backlog(App& app, UnlockHandles& handles) {
  VaultRuntimeState& state = *handles.state;
  const std::optional<VaultId> started_on = state.slots.active_id();
  auto active = state.slots.active_vault_in(*handles.paths);
  if (!started_on || !active) co_return;
  const Path root = active->folder;
  if (ocr_turned_off(root, state)) co_return;
  // Each job is named before it is awaited: a lambda made inside the await
  // expression is destroyed twice by this compiler.
  auto list_job = [root, tier = active->tier.copy()]() { return list_backlog(root, tier); };
  auto listing = co_await run_blocking(std::move(list_job));
  // Three cases end the pass without a log line or a progress event: the job gave no result, the
  // listing failed, or there is nothing to extract.
  const bool nothing = !listing || !*listing || (*listing)->items.empty();
  if (nothing) co_return;
  Listing work = std::move(**listing);
  const uint64_t total = work.items.size();
  const std::string pending = std::to_string(total);
  log_event(LogLevel::Info, kQueueTarget,
            {{"message", "extracting text from image and scanned-PDF attachments"}, {"event", "ocr_backlog_start"},
             {"pending", pending}});
  emit_ocr_backlog_progress(app, total, 0);
  uint64_t done = 0;
  for (const BacklogItem& item : work.items) {
    // Locked, or another vault active now: this pass is over.
    auto now = state.slots.active_vault_in(*handles.paths);
    if (!now || state.slots.active_id() != started_on) {
      const std::string n = std::to_string(done);
      log_event(LogLevel::Info, kQueueTarget, {{"event", "ocr_backlog_stopped"}, {"reason", "locked"}, {"done", n}});
      emit_ocr_backlog_progress(app, 0, done);
      co_return;
    }
    // Copied afresh for each item from the vault active now; the job owns these keys, so a lock
    // during the extraction does not pull them from under it.
    attachments::UnlockedKeySet keys{now->tier.copy(), now->items_key.copy(), now->meta_vault_id.bytes};
    auto job = [root, keys = std::move(keys), identity = work.identity, item]() {
      return extract_item(root, keys, identity, item);
    };
    auto extracted = co_await run_blocking(std::move(job));
    // An item without text is not counted and reports nothing.
    if (!extracted || !*extracted) continue;
    co_await test_hold_point("ocr_text_write");
    // The extraction runs without the slot's guard, so that a lock stays
    // prompt; the write holds it, so a deletion that took the vault
    // meanwhile is not written into.
    auto held = state.slots.active_vault(GuardHold::Keep);
    // The vault can have been locked or switched while the extraction ran, so the id is compared
    // once more and the text is wiped before leaving.
    if (!held || held->id != *started_on) {
      secure_wipe((*extracted)->text.data(), (*extracted)->text.size());
      const std::string n = std::to_string(done);
      log_event(LogLevel::Info, kQueueTarget, {{"event", "ocr_backlog_stopped"}, {"reason", "locked"}, {"done", n}});
      emit_ocr_backlog_progress(app, 0, done);
      co_return;
    }
    // The lambda is mutable so that its captured text can be moved into store_item, which wipes
    // it; a const capture could at best be copied, leaving one text unwiped.
    auto store_job = [root, tier = held->tier.copy(), identity = work.identity, item,
                      text = std::move(**extracted)]() mutable {
      return store_item(root, tier, identity, item, std::move(text));
    };
    auto stored = co_await run_blocking(std::move(store_job));
    // Released as soon as the write has ended; otherwise the guard would stay held through the
    // search refresh and the rest of this round.
    held->guard.reset();
    if (!stored || !*stored) continue;
    co_await refresh_transcript_search_docs(app, handles, item.id);
    ++done;
    // With three items of which the second has no text, the reports are 3/0, 2/1 and 1/2
    // (remaining/done), and the closing report after the loop, 0/2, brings remaining down to zero.
    emit_ocr_backlog_progress(app, total > done ? total - done : 0, done);
    // Goes back through the executor's queue between items, so other waiting work gets its turn.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  auto rt = app.state<SearchRuntime>();
  // Skipped when nothing was stored; a pass that stopped early has already returned.
  if (done > 0 && rt && rt->search) {
    search::SearchSyncContext sctx{state, *rt->search, local_vault_io(), *handles.paths, rt->attachments};
    co_await search::persist_search_index_step(sctx);
  }
  const std::string n = std::to_string(done);
  log_event(LogLevel::Info, kQueueTarget, {{"event", "ocr_backlog_done"}, {"done", n}});
  emit_ocr_backlog_progress(app, 0, done);
}

}  // namespace

asio::awaitable<void> ocr_backlog_task(App& app) {
  // This local stays in the coroutine's frame until the awaited pass ends, which lets the pass
  // take the handles by plain reference. The app must outlive the task as well.
  auto handles = app.state<UnlockHandles>();
  if (!handles || !handles->state) co_return;
  co_await run_ocr_backlog(app, *handles);
}

}  // namespace zuvo::desktop
