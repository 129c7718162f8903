// The vault-indices plug-in and the search of the notes plug-in on the host:
// their states, the desktop side of the search hooks, the persist at exit and
// the 30-second flush, which the setup hook starts.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <chrono>
#include <future>

#include "core/command_table.h"
#include "core/plugins/attachments/extract.h"
#include "core/plugins/attachments/ref_scan.h"
#include "core/plugins/notes/search_sync_core/search_sync.h"
#include "core/plugins/vault_indices/commands.h"
#include "desktop/plugins/note_image/commands.h"
#include "desktop/runtime/logging.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/features/ocr_backlog.h"
#include "desktop/shell/hooks/desktop_hooks.h"
#include "desktop/shell/run_events.h"
#include "desktop/shell/setup_slots.h"

namespace zuvo::desktop {
namespace {

using namespace std::chrono_literals;
constexpr auto kFlushInterval = 30s;

// The search entries of the desktop hooks. Each task owns what it uses: the
// runtime is shared, the folder provider lives as long as the application.
search::SearchSyncContext sync_context(VaultRuntimeState& state, SearchRuntime& rt, const VaultPathProvider& provider) {
  return {state, *rt.search, local_vault_io(), provider, rt.attachments};
}

asio::awaitable<void> hydrate_search(App& app, std::shared_ptr<SearchRuntime> rt, const VaultPathProvider* provider,
                                     VaultRuntimeState& state) {
  vault_indices::VaultIndicesContext indices{state, *rt->indices, local_vault_io(), *provider};
  co_await vault_indices::drop_indices_of_other_vault(indices);
  auto ctx = sync_context(state, *rt, *provider);
  co_await search::search_hydration_step(ctx);
  // Whatever the hydration came to, one OCR backlog pass follows it.
  asio::co_spawn(core_io(), ocr_backlog_task(app), asio::detached);
}

asio::awaitable<void> persist_search(std::shared_ptr<SearchRuntime> rt, const VaultPathProvider* provider,
                                     VaultRuntimeState& state) {
  auto ctx = sync_context(state, *rt, *provider);
  co_await search::persist_search_index_step(ctx);
}

asio::awaitable<void> sync_search(std::shared_ptr<SearchRuntime> rt, const VaultPathProvider* provider,
                                  VaultRuntimeState& state, std::string note_id, std::string title, std::string text) {
  auto ctx = sync_context(state, *rt, *provider);
  co_await search::refresh_note_attachment_texts(ctx, std::move(note_id), std::move(title), std::move(text));
}

void install_search_hooks(App& app, const std::shared_ptr<SearchRuntime>& rt, const VaultPathProvider* provider) {
  set_hook_slot(app, &SearchHookSlots::search_hydration, HookTask([&app, rt, provider](VaultRuntimeState& state) {
                  return hydrate_search(app, rt, provider, state);
                }));
  set_hook_slot(app, &SearchHookSlots::search_persist, HookTask([rt, provider](VaultRuntimeState& state) {
                  return persist_search(rt, provider, state);
                }));
  set_hook_slot(app, &NoteChangeHookSlots::search_sync,
                std::function<asio::awaitable<void>(VaultRuntimeState&, std::string, std::string, std::string)>(
                    [rt, provider](VaultRuntimeState& state, std::string id, std::string title, std::string text) {
                      return sync_search(rt, provider, state, std::move(id), std::move(title), std::move(text));
                    }));
  set_hook_slot(app, &LockHookSlots::clear_search_state, HookAction([rt] { search::clear_search_state(*rt->search); }));
  set_hook_slot(app, &LockHookSlots::clear_vault_indices, HookAction([rt] { vault_indices::clear_vault_indices(*rt->indices); }));
  set_hook_slot(app, &NoteChangeHookSlots::refresh_search_doc,
                std::function<void(std::string_view, std::string_view, std::string_view)>(
                    [rt](std::string_view id, std::string_view title, std::string_view body) {
                      search::refresh_note_document(*rt->search, id, title, body);
                    }));
  // A note that leaves search (deleted here, or marked deleted by a pull)
  // leaves the note indices with it: no tag, link or task of it stays.
  set_hook_slot(app, &NoteChangeHookSlots::remove_search_doc, std::function<void(std::string_view)>([rt](std::string_view id) {
                  search::forget_note(*rt->search, id);
                  vault_indices::remove_note_indices(*rt->indices, id);
                }));
}

// Attachment texts from the vault's attachments catalog and extracted-text
// cache. No text extractor runs here: missing caches stay missing.
class StoreAttachmentTexts final : public search::AttachmentTextSource {
 public:
  explicit StoreAttachmentTexts(const search::AttachmentSourceVault& v) {
    const Key32 catalog_key = singleton_subkey(v.tier, v.v2_family, subkey_label::kAttachmentCatalog);
    ctx_.cache.vault_root = v.root;
    ctx_.cache.text_key = singleton_subkey(v.tier, v.v2_family, subkey_label::kAttachmentText);
    ctx_.cache.vault_id = v.account.bytes;
    ctx_.items_key = v.items_key.copy();
    ctx_.items_key_id = v.items_key_id.bytes;
    // Never OCR: images and scans wait for the OCR backlog.
    ctx_.extract = [](std::string_view ct, std::string_view name, ByteView content) -> std::optional<attachments::ExtractedText> {
      return attachments::extract_attachment_text(ct, name, content);
    };
    // Any read failure counts as an empty catalog.
    if (auto catalog = attachments::load_attachments_catalog(v.root / "vault.attachments", catalog_key.span(),
                                                             v.account.span()))
      ctx_.catalog = std::move(*catalog);
  }
  std::vector<search::AttachmentText> backfill(std::string_view, std::string_view title, std::string_view text) override {
    std::vector<search::AttachmentText> out;
    for (auto& e : attachments::backfill_note_attachment_texts(ctx_, title, text))
      out.push_back({std::move(e.id), std::move(e.label), std::move(e.text)});
    return out;
  }
  std::vector<search::AttachmentText> resolve(std::string_view, std::string_view title, std::string_view text) override {
    std::vector<search::AttachmentText> out;
    for (auto& t : attachments::resolve_note_attachment_refs(text, ctx_.cache, ctx_.memo))
      out.push_back({std::move(t.id), std::string(title), std::move(t.text)});
    return out;
  }

 private:
  attachments::BackfillContext ctx_;
};

// One persist with everything it uses owned by the task.
asio::awaitable<void> persist_owned(std::shared_ptr<UnlockHandles> handles, std::shared_ptr<SearchRuntime> rt) {
  search::SearchSyncContext ctx{*handles->state, *rt->search, local_vault_io(), *handles->paths, rt->attachments};
  co_await search::persist_search_index_step(ctx);
}

asio::awaitable<void> persist_app_search(std::shared_ptr<UnlockHandles> handles, std::shared_ptr<SearchRuntime> rt) {
  if (!handles || !rt) co_return;
  co_await persist_owned(std::move(handles), std::move(rt));
}

// The flush finds the states each tick; a context keeps them alive while it runs.
search::SearchFlushLookup flush_lookup(std::weak_ptr<UnlockHandles> weak_handles, std::weak_ptr<SearchRuntime> weak_rt) {
  return [weak_handles, weak_rt]() -> std::shared_ptr<search::SearchSyncContext> {
    auto handles = weak_handles.lock();
    auto rt = weak_rt.lock();
    if (!handles || !rt) return nullptr;
    auto* ctx = new search::SearchSyncContext{*handles->state, *rt->search, local_vault_io(), *handles->paths,
                                              rt->attachments};
    return std::shared_ptr<search::SearchSyncContext>(ctx, [handles, rt](search::SearchSyncContext* c) { delete c; });
  };
}

}  // namespace

SetupStep search_setup() {
  return [](App& app) -> Result<void, std::string> {
    auto rt = std::make_shared<SearchRuntime>();
    rt->search = std::make_shared<search::SearchState>();
    rt->indices = std::make_shared<vault_indices::VaultIndicesState>();
    rt->attachments = [](const search::AttachmentSourceVault& v) -> std::unique_ptr<search::AttachmentTextSource> {
      return std::make_unique<StoreAttachmentTexts>(v);
    };
    app.manage(rt);
    auto handles = app.state<UnlockHandles>();
    if (!handles) return {};
    install_search_hooks(app, rt, handles->paths.get());
    // The save at exit persists the index of the vault that is unlocked then.
    auto exit_slots = exit_persist_slots(app);
    {
      std::lock_guard lock(exit_slots->mutex);
      exit_slots->persist_search_index = [](App& a) -> asio::awaitable<void> {
        return persist_app_search(a.state<UnlockHandles>(), a.state<SearchRuntime>());
      };
    }
    return {};
  };
}

void start_search_index_sync(App& app) {
  auto handles = app.state<UnlockHandles>();
  auto rt = app.state<SearchRuntime>();
  if (!handles || !rt) return;
  // On the host's clock, as the other periodic tasks.
  auto clock = host_clock(app);
  search::SearchFlushClock ticks{[clock] { return clock->monotonic_ms(); },
                                 [clock](uint64_t due) { return clock->wait_until(due); }};
  clock->task_started();
  asio::co_spawn(core_io(), search::periodic_search_flush(flush_lookup(handles, rt), kFlushInterval, std::move(ticks)),
                 asio::detached);
}

Dispatcher vault_indices_dispatcher() {
  return session_dispatcher(
      handled_by(vault_indices::vault_indices_commands()),
      [](CommandCall& call, UnlockHandles& session) {
        auto rt = call.app.state<SearchRuntime>();
        if (!rt) return CommandResult(std::unexpected(missing_state(call, "indices")));
        vault_indices::VaultIndicesContext ctx{*session.state, *rt->indices, local_vault_io(), *session.paths};
        return answer_of(vault_indices::vault_indices_commands().invoke(ctx, call.command, call.args));
      },
      "runtime");
}

// The search's one command of "notes".
constexpr std::string_view kNoteSearchCommands[] = {"note_search"};

std::vector<std::string_view> note_search_command_names() { return command_names(kNoteSearchCommands); }

Dispatcher notes_search_dispatcher() {
  return [notes = notes_dispatcher()](CommandCall& call) -> std::optional<CommandResult> {
    if (auto image = note_image::note_image_command(call)) return image;
    if (!table_has(kNoteSearchCommands, call.command)) return notes(call);
    auto handles = call.app.state<UnlockHandles>();
    if (!handles) return CommandResult(std::unexpected(missing_state(call, "state")));
    auto rt = call.app.state<SearchRuntime>();
    if (!rt) return CommandResult(std::unexpected(missing_state(call, "search")));
    auto reply = search::invoke_note_search(*handles->state, *rt->search, call.args);
    if (reply) return CommandResult(std::move(*reply));
    return CommandResult(std::unexpected(std::move(reply.error())));
  };
}


}  // namespace zuvo::desktop
