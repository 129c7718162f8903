// The vault session's handles and contexts as the host's commands share them.
#include "desktop/runtime/handles.h"

#include "core/plugins/chats/commands.h"
#include "core/plugins/prefs/load.h"
#include "core/plugins/sync/state/quarantine.h"
#include "core/plugins/vault_indices/note_calendar_entry.h"
#include "core/vault_io.h"

namespace zuvo::desktop {

std::shared_ptr<HostClock> host_clock(const App& app) {
  if (auto clock = app.state<HostClock>()) return clock;
  return system_host_clock();
}

DesktopPathProvider::DesktopPathProvider(App& app) : app_(app) {}
std::optional<Path> DesktopPathProvider::base_dir() const { return app_.folders().app_data; }
std::optional<Path> DesktopPathProvider::account_dir() const { return app_.folders().app_data; }
void DesktopPathProvider::emit_event(std::string_view name, const nlohmann::json& payload) const {
  app_.emit(std::string(name), Json(payload));
}
uint64_t DesktopPathProvider::monotonic_ms() const { return host_clock(app_)->monotonic_ms(); }
uint64_t DesktopPathProvider::now_unix_ms() const { return host_unix_ms(app_); }
uint64_t DesktopPathProvider::now_unix_secs() const { return host_unix_ms(app_) / 1000; }

uint64_t host_unix_ms(const App& app) { return host_clock(app)->unix_ms(); }

notes::NotesContext notes_context(UnlockHandles& handles) {
  // The field edit reads the approvals of the stored document; an
  // unreadable one refuses the edit rather than reading as empty.
  auto state = handles.state;
  return notes::NotesContext{*handles.state, handles.hooks, local_vault_io(), *handles.paths, handles.is_note_live, {},
                             [state](const Path& root) { return prefs::read_prefs_if_readable(root, *state); },
                             vault_indices::note_calendar_entry};
}

namespace {

asio::awaitable<attachments::ChatRefs> chat_refs(VaultIo& io, Path root, std::shared_ptr<VaultRuntimeState> state) {
  auto refs = co_await chats::scan_chats_for_attachment_refs(io, std::move(root), *state);
  if (!refs) co_return std::unexpected(attachments::ChatsReadError{chats::chats_error_debug(refs.error())});
  co_return std::move(*refs);
}

// The sync state's word on the corpus: a vault enrolled in sync is judged
// only once this device holds every note the server lists.
asio::awaitable<attachments::CorpusState> corpus_state(VaultIo& io, Path root) {
  const sync::CorpusCompleteness answer = co_await sync::corpus_complete(io, std::move(root));
  switch (answer) {
    case sync::CorpusCompleteness::NoEnrolment: co_return attachments::CorpusState::NotEnrolled;
    case sync::CorpusCompleteness::Complete: co_return attachments::CorpusState::Complete;
    case sync::CorpusCompleteness::NotProven: break;
  }
  co_return attachments::CorpusState::NotProven;
}

}  // namespace

attachments::AttachmentsContext attachments_context(UnlockHandles& h) {
  attachments::AttachmentsContext ctx{*h.state, h.hooks, local_vault_io(), *h.paths, {}, {}, {}, {}};
  ctx.read_prefs = [state = h.state](const Path& root) { return prefs::read_prefs_if_readable(root, *state); };
  ctx.scan_chats = [state = h.state](VaultIo& io, Path root) { return chat_refs(io, std::move(root), state); };
  ctx.corpus_complete = corpus_state;
  return ctx;
}

}  // namespace zuvo::desktop
