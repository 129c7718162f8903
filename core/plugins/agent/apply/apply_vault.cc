/*
 * Fills an `ApplyVault` with functions that run against the caller's states and narrow what comes
 * back to the errors apply and undo deal in. Nothing is read while it is built: the vault root,
 * the preferences and the clock are looked up on each call, so a function works with the state of
 * that moment. A started task uses both the states and the captures inside its own function
 * object, so the states and the `ApplyVault` must stay alive until it finishes.
 */
#include "core/plugins/agent/apply/apply_vault.h"

#include <iterator>

#include "core/log.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/prefs/load.h"
#include "core/plugins/prefs/writers.h"
#include "core/plugins/snapshots/commands.h"
#include "core/snapshot_store.h"
#include "core/task.h"

namespace zuvo::agent {
namespace {

// The enum value is the index into the table, so the texts must stand in the order of the
// enumerators. Value 7 gives "end-before-start"; 9 is past the nine entries and falls back to the
// first text instead of reading out of bounds.
std::string_view event_refusal_text(notes::EventWriteRefusal r) {
  static constexpr std::string_view kTexts[] = {
      "timezone-missing", "timezone-unreadable", "calendar-missing", "calendar-unreadable",
      "start-missing",    "start-unreadable",    "end-unreadable",   "end-before-start",
      "end-time-without-start-time"};
  const size_t i = static_cast<size_t>(r);
  return i < std::size(kTexts) ? kTexts[i] : kTexts[0];
}

}  // namespace

ApplyVault make_apply_vault(VaultApplyStates& s) {
  ApplyVault h;
  h.check_vault = s.check_vault;
  h.indexed_folders = s.indexed_folders;
  h.classify_setting = s.classify_setting;
  h.find_setting = s.find_setting;
  h.notes_changed = s.notes_changed;

  auto active_prefs = [&s]() -> asio::awaitable<std::optional<Prefs>> {
    auto root = prefs::resolve_target_root(s.prefs);
    if (!root) co_return std::nullopt;
    auto loaded = co_await prefs::read_prefs_for_vault(*root, s.prefs.state, s.prefs.io);
    // A degraded load carries a document too, but not the stored one. Treating it as none keeps
    // its values from being taken for the user's.
    if (!loaded || loaded->load_status == prefs::PrefsLoadStatus::Degraded) co_return std::nullopt;
    co_return std::move(loaded->document);
  };
  h.read_vault_prefs = active_prefs;
  h.read_excluded_folders = [active_prefs]() -> VaultTask<std::vector<std::string>> {
    auto p = co_await active_prefs();
    // Missing preferences are an error here and not an empty list, which would mean that no folder
    // is excluded.
    if (!p) co_return std::unexpected(AgentError::ReadFailed);
    co_return std::move(p->ai_excluded_folders);
  };
  h.read_note = [&s](std::string id) -> VaultTask<std::string> {
    auto r = co_await notes::note_read(s.notes, std::move(id));
    if (!r) co_return std::unexpected(AgentError::ReadFailed);
    co_return std::move(*r);
  };
  h.capture_restore_points = [&s](std::string,
                                  std::vector<std::string> ids) -> VaultTask<std::vector<RestorePoint>> {
    auto root = prefs::resolve_target_root(s.prefs);
    if (!root) co_return std::unexpected(AgentError::RestorePointFailed);
    // Read once, so all snapshots of this call are taken with the same time.
    const uint64_t now = s.notes.provider.now_unix_ms();
    // The job owns its root and ids, so it does not depend on this coroutine's variables while it
    // runs.
    auto job = [root = *root, ids = std::move(ids), now] { return capture_snapshots_for_notes(root, ids, now); };
    auto points = co_await run_blocking(std::move(job));
    // Two layers can fail: the outer result is that of running the job, the inner one that of the
    // capture.
    if (!points || !*points) co_return std::unexpected(AgentError::RestorePointFailed);
    co_return std::move(**points);
  };
  h.write_note_batch = [&s](std::vector<AgentWriteItem> items)
      -> asio::awaitable<Result<std::vector<std::string>, BatchFailure>> {
    std::vector<std::string> ids;
    // Collected before `items` is moved away. On success this whole list, in item order, is the
    // answer; on failure the batch's own `written` list is used, since only part of the notes may
    // have been written.
    for (const auto& i : items) ids.push_back(i.note_id);
    auto r = co_await agent_write_batch(s.notes, s.live, std::move(items));
    if (r) co_return ids;
    AgentError e = AgentError::WriteFailed;
    // A calendar refusal keeps its reason as text; other refusals stay a plain WriteFailed.
    if (r.error().kind == NoteWriteRefusalKind::Calendar && r.error().calendar)
      e = AgentError::event_write_refused(std::string(event_refusal_text(*r.error().calendar)));
    co_return std::unexpected(BatchFailure{std::move(e), std::move(r.error().written)});
  };
  h.create_note = [&s](std::string title, std::string body,
                       std::optional<std::string> folder) -> VaultTask<std::string> {
    // The note creation logs the refusals of its pipeline; one for the
    // folder, which it refuses before, is logged here beside them.
    const bool folder_refused = folder && !folder->empty() && !notes::frontmatter_scalar(*folder);
    // Named first: GCC mishandles a braced temporary inside co_await.
    notes::NewNoteRequest request{std::move(title), std::move(body), std::move(folder)};
    auto r = co_await notes::host_create_note(s.notes, std::move(request));
    if (!r) {
      if (folder_refused)
        log_event(LogLevel::Warn, "zuvo_core::agent",
                  {{"event", "agent_create_refused"}, {"error_kind", "UnsafeFrontmatter"}});
      co_return std::unexpected(AgentError::WriteFailed);
    }
    co_return std::move(*r);
  };
  h.prepare_setting_folder = [&s](std::string folder) -> VaultTask<bool> {
    auto r = co_await prefs::record_deliberate_folder(s.prefs, std::move(folder));
    // A failed write is an error, while a write that left the folder unrecorded is the normal
    // answer false.
    if (!r.written) co_return std::unexpected(AgentError::WriteFailed);
    co_return r.recorded;
  };
  // `intent` is held by reference, so the caller must keep it alive until the task ends. Only its
  // target is used; the value rule and `clearable` are not consulted here.
  h.apply_setting = [&s](const ApplySettingIntent& intent, std::optional<std::string> value,
                         std::optional<std::string> folder, bool restoring) -> VaultTask<PreviousSetting> {
    co_return co_await apply_agent_setting(s.prefs, intent.target, std::move(value), std::move(folder), restoring);
  };
  h.restore_note = [&s](std::string note, std::string snapshot) -> asio::awaitable<Result<void, std::string>> {
    auto r = co_await snapshots::snapshot_restore(s.notes, std::move(note), std::move(snapshot), s.live);
    if (!r) co_return std::unexpected(std::string(snapshots::snapshot_error_name(r.error().kind)));
    co_return Result<void, std::string>{};
  };
  return h;
}

}  // namespace zuvo::agent
