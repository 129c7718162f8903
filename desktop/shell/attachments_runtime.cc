// The "attachments" plug-in on the host: its dispatcher on the vault session
// of "vault-unlock", the reference registry commands, the unlock-time hooks
// (stray-blob sweep, reference rebuild) and the "attachment" URI scheme.
#include <memory>
#include <set>
#include <string>
#include <vector>

// GCC 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "core/log.h"
#include "core/plugins/attachments/commands.h"
#include "core/plugins/attachments/ref_scan.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/ids.h"
#include "desktop/context/context.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/run_events.h"

namespace zuvo::desktop {
namespace {

constexpr std::string_view kPluginTarget = "zuvo_desktop_lib::plugins::attachments";
constexpr std::string_view kSchemeTarget = "zuvo_desktop_lib::attachment_scheme";

// Both pointers are dereferenced unchecked, so state and paths must be set in the handles. The OCR
// member is filled with a stand-by that offers no recognition, in keeping with the message logged
// at set-up.
attachments::AttachmentsContext context_for(UnlockHandles& h) {
  attachments::AttachmentsContext ctx{*h.state, h.hooks, local_vault_io(), *h.paths, {}, {}, {}, {}, {}};
  ctx.ocr = std::make_shared<attachments::UnavailableOcr>();
  return ctx;
}

// The shell's hooks with the attachment store's unlock and lock steps; every
// other operation goes to the hooks it wraps.
class AttachmentHooks final : public Hooks {
 public:
  AttachmentHooks(std::shared_ptr<Hooks> inner, App& app) : inner_(std::move(inner)), app_(app) {}

  // The wrapped sweep finishes first. The context gets the wrapped hooks, not this object, so
  // whatever the sweep calls through them does not pass through this class again. It works on the
  // state passed in and takes only the paths from the handles; without handles the attachment
  // sweep is skipped.
  asio::awaitable<void> start_stray_blob_sweep(VaultRuntimeState& state) override {
    co_await inner_->start_stray_blob_sweep(state);
    auto handles = app_.state<UnlockHandles>();
    if (!handles) co_return;
    attachments::AttachmentsContext ctx{state, inner_, local_vault_io(), *handles->paths, {}, {}, {}, {}, {}};
    co_await attachments::sweep_stray_blobs(ctx);
  }
  // Runs after the wrapped rebuild has ended, so the two never overlap within one call.
  asio::awaitable<void> start_reference_rebuild(VaultRuntimeState& state) override {
    co_await inner_->start_reference_rebuild(state);
    co_await rebuild_attachment_refs(state);
  }
  // The registry links note ids to attachment ids in memory, so it is emptied along with the
  // wrapped hooks' own data. The mutex is taken only after the inner call, which therefore runs
  // without it.
  void clear_attachment_refs() override {
    inner_->clear_attachment_refs();
    if (auto registry = app_.state<AttachmentRefRegistry>()) {
      std::lock_guard lock(registry->mutex);
      registry->refs.clear();
    }
  }

  // From here on the operations are plain forwards, and each is needed: this object replaces the
  // shell's hooks in the unlock handles, so an operation added to Hooks without a forward here
  // would not reach the wrapped object.
  asio::awaitable<void> start_search_hydration(VaultRuntimeState& s) override { co_await inner_->start_search_hydration(s); }
  asio::awaitable<void> start_dictionary_hydration(VaultRuntimeState& s) override {
    co_await inner_->start_dictionary_hydration(s);
  }
  asio::awaitable<void> start_search_persist(VaultRuntimeState& s) override { co_await inner_->start_search_persist(s); }
  asio::awaitable<void> start_search_sync(VaultRuntimeState& s, std::string id, std::string a, std::string b) override {
    co_await inner_->start_search_sync(s, std::move(id), std::move(a), std::move(b));
  }
  void clear_search_state() override { inner_->clear_search_state(); }
  void clear_spell_dictionary() override { inner_->clear_spell_dictionary(); }
  void clear_vault_indices() override { inner_->clear_vault_indices(); }
  void stop_recordings() override { inner_->stop_recordings(); }
  void close_pdf_export() override { inner_->close_pdf_export(); }
  void clear_agent_runs() override { inner_->clear_agent_runs(); }
  void close_detached_windows() override { inner_->close_detached_windows(); }
  void close_live_sessions() override { inner_->close_live_sessions(); }
  void discard_staged_workspace() override { inner_->discard_staged_workspace(); }
  void apply_capture_protection(bool p, std::string_view r) override { inner_->apply_capture_protection(p, r); }
  void refresh_search_doc(std::string_view id, std::string_view a, std::string_view b) override {
    inner_->refresh_search_doc(id, a, b);
  }
  void remove_search_doc(std::string_view id) override { inner_->remove_search_doc(id); }
  void bump_change_counter() override { inner_->bump_change_counter(); }
  void emit_snapshot_write_failed(const nlohmann::json& p) override { inner_->emit_snapshot_write_failed(p); }
  void emit_notes_deleted(const nlohmann::json& p) override { inner_->emit_notes_deleted(p); }
  void load_clipper_pairings(const std::vector<PairedExtension>& e) override { inner_->load_clipper_pairings(e); }
  asio::awaitable<void> quiesce_backups(VaultRuntimeState& s) override { co_await inner_->quiesce_backups(s); }
  void invalidate_quick_unlock(const Path& d) override { inner_->invalidate_quick_unlock(d); }
  bool snapshot_before_overwrite_failed(const SnapshotCaptureArgs& a) override {
    return inner_->snapshot_before_overwrite_failed(a);
  }
  SnapshotCaptureOutcome snapshot_before_overwrite(const SnapshotCaptureArgs& a) override {
    return inner_->snapshot_before_overwrite(a);
  }
  Result<size_t, IoError> remove_note_snapshots(const Path& d, std::string_view id) override {
    return inner_->remove_note_snapshots(d, id);
  }

 private:
  // Sets every readable note's entry in the registry from its strict embeds.
  asio::awaitable<void> rebuild_attachment_refs(VaultRuntimeState& state) {
    // Works best-effort: every early return leaves the registry as it stands and reports no error
    // to the unlock. The registry is not emptied first; entries of notes missing from the folder
    // stay until clear_attachment_refs or a remove command.
    auto registry = app_.state<AttachmentRefRegistry>();
    auto handles = app_.state<UnlockHandles>();
    if (!registry || !handles) co_return;
    auto keys = state.unlocked_items_keys();
    if (!keys) {
      zuvo::log_event(zuvo::LogLevel::Debug, kPluginTarget, {{"event", "attachment_refs_rebuild_skipped"}, {"reason", "slot_not_unlocked"}});
      co_return;
    }
    auto root = resolve_vault_root_io(*handles->paths, state.active_vault_id());
    if (!root) {
      zuvo::log_event(zuvo::LogLevel::Debug, kPluginTarget,
                {{"event", "attachment_refs_rebuild_skipped"}, {"reason", "vault_dir_resolution_failed"}});
      co_return;
    }
    notes::NoteKeys nk{keys->items_key.copy(), keys->meta_vault_id.bytes};
    const Path dir = *root / "notes";
    auto listing = co_await local_vault_io().list_dir(dir);
    if (!listing) {
      // A missing notes folder is an ordinary case, a vault without notes, and ends the rebuild
      // quietly. Other listing failures are logged as a warning.
      if (listing.error() != zuvo::IoFailureKind::NotFound)
        zuvo::log_event(zuvo::LogLevel::Warn, kPluginTarget, {{"event", "scan_failed"}});
      co_return;
    }
    // The id serves in two forms: its text is both the file name, with ".zuv" added, and the
    // registry key, while the id itself goes to the reader with the keys. Notes are read one after
    // another.
    for (const auto& id : notes::list_note_ids(*listing)) {
      const std::string text = notes::note_id_text(id);
      auto refs = co_await attachments::note_attachment_refs(local_vault_io(), dir / (text + ".zuv"), id, nk);
      // Two layers are tested: whether the read succeeded, and whether it gave a list. If either
      // fails, the note's entry is left alone, so an unreadable note is not recorded as one
      // without attachments.
      if (refs && *refs) apply_note_attachment_refs(*registry, text, **refs);
    }
    zuvo::log_event(zuvo::LogLevel::Info, kPluginTarget, {{"event", "attachment_refs_rebuilt"}});
  }

  std::shared_ptr<Hooks> inner_;
  App& app_;
};

// The three commands over the in-memory reference registry.
std::optional<CommandResult> refs_command(CommandCall& call, UnlockHandles& handles) {
  // A missing registry and a vault that is not unlocked give the same answer. Both are tested
  // before the arguments, so a malformed call on a locked vault also answers SlotNotUnlocked.
  auto registry = call.app.state<AttachmentRefRegistry>();
  if (!registry) return CommandResult(std::unexpected(Json{{"kind", "SlotNotUnlocked"}}));
  if (handles.state->focused_slot_kind() != SlotKind::Unlocked)
    return CommandResult(std::unexpected(Json{{"kind", "SlotNotUnlocked"}}));
  const Json& a = call.args;
  // Names the offending argument: a missing note id answers {"kind": "InvalidArgs", "detail":
  // {"key": "noteId"}}.
  auto bad = [](const char* key) { return CommandResult(std::unexpected(Json{{"kind", "InvalidArgs"}, {"detail", {{"key", key}}}})); };
  if (call.command == "attachment_refs_apply") {
    if (!a.contains("noteId") || !a["noteId"].is_string()) return bad("noteId");
    if (!a.contains("attachmentIds") || !a["attachmentIds"].is_array()) return bad("attachmentIds");
    // The whole list is checked and copied before the registry is touched, so one element that is
    // not a string leaves the note's old references intact.
    std::vector<std::string> ids;
    for (const auto& v : a["attachmentIds"]) {
      if (!v.is_string()) return bad("attachmentIds");
      ids.push_back(v.get<std::string>());
    }
    apply_note_attachment_refs(*registry, a["noteId"].get<std::string>(), ids);
    return CommandResult(Json(nullptr));
  }
  if (call.command == "attachment_refs_remove") {
    if (!a.contains("noteId") || !a["noteId"].is_string()) return bad("noteId");
    std::lock_guard lock(registry->mutex);
    // Erasing a note that has no entry does nothing and still succeeds, so the command may be
    // repeated.
    registry->refs.erase(a["noteId"].get<std::string>());
    return CommandResult(Json(nullptr));
  }
  // Any other command with the "attachment_refs_" prefix ends here and is treated as the lookup,
  // so a new one needs its own branch above.
  if (!a.contains("attachmentId") || !a["attachmentId"].is_string()) return bad("attachmentId");
  const std::string id = a["attachmentId"].get<std::string>();
  Json out = Json::array();
  // Held until the return, because the loop walks the live map. Every note is visited, as there is
  // no index by attachment; an unknown id gives an empty array.
  std::lock_guard lock(registry->mutex);
  for (const auto& [note, set] : registry->refs)  // the map is ordered by note id
    if (set.count(id)) out.push_back(note);
  return CommandResult(out);
}

struct ParsedSchemeUrl {
  std::string host;
  std::string path;
};
// Splits off the scheme, host and path by hand and drops query and fragment. Host "localhost"
// followed by "/abc?x=1" gives the path "/abc". Without "//" after the colon the host stays empty
// and the rest is the path. When a search finds nothing, substr takes the text to its end.
ParsedSchemeUrl parse_scheme_url(std::string_view uri) {
  ParsedSchemeUrl u;
  const size_t colon = uri.find(':');
  std::string_view rest = colon == std::string_view::npos ? uri : uri.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t end = rest.find_first_of("/?#");
    u.host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  const size_t q = rest.find_first_of("?#");
  u.path = std::string(rest.substr(0, q));
  return u;
}

// The id may stand in the path or in the host. The first non-empty path segment wins unless it is
// "localhost": path "/abc" gives "abc". Otherwise the host is used, less a ".localhost" ending, so
// host "abc.localhost" with path "/" also gives "abc". A bare "localhost" comes back as it is, and
// the caller must reject it. The text is returned as written, without percent-decoding.
std::string scheme_attachment_id(std::string_view uri) {
  ParsedSchemeUrl u = parse_scheme_url(uri);
  std::string_view p = u.path;
  while (!p.empty()) {
    const size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    if (!seg.empty()) {
      if (seg != "localhost") return std::string(seg);
      break;
    }
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  std::string host = u.host;
  constexpr std::string_view kSuffix = ".localhost";
  if (host.size() > kSuffix.size() && host.ends_with(kSuffix)) host.resize(host.size() - kSuffix.size());
  return host;
}

// "main" and "pdf-export" must match whole, while any label beginning with "note-" passes. A new
// kind of window that shows attachments has to be added here.
bool label_allowed(std::string_view label) {
  return label == "main" || label == "pdf-export" || label.starts_with("note-");
}

}  // namespace

// nullopt means that the command belongs to another plug-in; every command accepted here gets an
// answer. The reference commands branch off before a context is built, since they need only the
// registry and the slot's state.
Dispatcher attachments_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (!attachments::attachments_handles(call.command)) return std::nullopt;
    auto handles = call.app.state<UnlockHandles>();
    if (!handles) return CommandResult(std::unexpected(Json{{"kind", "Locked"}}));
    if (call.command.starts_with("attachment_refs_")) return refs_command(call, *handles);
    attachments::AttachmentsContext ctx = context_for(*handles);
    // Blocks until the coroutine has ended, so the context on this stack frame outlives all its
    // use of it.
    auto reply = run_to_end(attachments::invoke_attachments(ctx, call.command, call.args));
    if (reply) return CommandResult(Json(*reply));
    return CommandResult(std::unexpected(Json(reply.error())));
  };
}

SetupStep attachments_setup() {
  return [](App& app) -> Result<void, std::string> {
    // No recognition models in this build.
    zuvo::log_event(zuvo::LogLevel::Info, kPluginTarget, {{"message", "OCR weights unavailable; image attachments will not be indexed"}});
    // Set-up order matters: handles registered after this step would keep unwrapped hooks, and the
    // step would still report success. Running it twice would wrap the hooks twice and repeat the
    // sweep and the rebuild at each unlock. The wrapper keeps a reference to the App, which must
    // outlive it.
    if (auto handles = app.state<UnlockHandles>())
      handles->hooks = std::make_shared<AttachmentHooks>(handles->hooks, app);
    return {};
  };
}

// The checks go from the requester to the vault: window label and origin (403), id (400), then a
// missing vault state (500) and a locked vault (403). A rejected window therefore learns nothing
// about the id or the lock.
attachments::SchemeResponse attachment_scheme_handler(App& app, const AttachmentSchemeRequest& request) {
  using attachments::canned_scheme_response;
  if (!label_allowed(request.webview)) {
    zuvo::log_event(zuvo::LogLevel::Warn, kSchemeTarget,
              {{"message", "attachment:// request from a webview outside the allowlist rejected"},
               {"stage", "scheme_label_check"}, {"status", "403"}});
    return canned_scheme_response(403);
  }
  // Only the program's own pages may read attachments.
  if (request.origin && *request.origin != kAssetOrigin) {
    zuvo::log_event(zuvo::LogLevel::Warn, kSchemeTarget,
              {{"message", "attachment:// request from a foreign origin rejected"}, {"stage", "scheme_origin_check"},
               {"status", "403"}});
    return canned_scheme_response(403);
  }
  const std::string id = scheme_attachment_id(request.uri);
  if (id.empty() || id == "localhost") {
    zuvo::log_event(zuvo::LogLevel::Debug, kSchemeTarget, {{"stage", "scheme_id_parse"}, {"status", "400"}});
    return canned_scheme_response(400);
  }
  auto handles = app.state<UnlockHandles>();
  if (!handles || !handles->state) return canned_scheme_response(500);
  // Keys are asked for on each request and not kept between requests, so one that arrives after a
  // lock is refused.
  auto keys = handles->state->unlocked_items_keys();
  if (!keys) {
    zuvo::log_event(zuvo::LogLevel::Debug, kSchemeTarget, {{"stage", "scheme_slot_check"}, {"status", "403"}});
    return canned_scheme_response(403);
  }
  auto root = resolve_vault_root_io(*handles->paths, handles->state->active_vault_id());
  if (!root) return canned_scheme_response(500);
  // The key set holds its own copies, made only after the vault folder is resolved, and lives no
  // longer than this request.
  attachments::UnlockedKeySet set{keys->tier.copy(), keys->items_key.copy(), keys->meta_vault_id.bytes};
  attachments::ServeOptions options{std::string(kAssetOrigin), request.range};
  return attachments::serve_attachment_request(*root, set, id, options);
}

}  // namespace zuvo::desktop
