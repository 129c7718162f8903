// The sweeps role of the desktop Hooks: the background passes over the vault
// after an unlock (dictionary, stray blobs, the attachment references, whose
// notes are read and decoded on several threads at once, after the unlock
// has answered).
#include "desktop/shell/hooks/desktop_hooks.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/paths.h"
#include "core/plugins/attachments/ref_registry.h"
#include "core/plugins/attachments/ref_scan.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/ids.h"
#include "core/session/state.h"
#include "core/vault_io.h"
#include "desktop/runtime/core_loop.h"
#include "desktop/runtime/logging.h"
#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {
namespace {

constexpr size_t kRebuildThreads = 2;

void rebuild_skipped(std::string_view reason) {
  log_event(LogLevel::Warn, DesktopHooks::kLogTarget, "",
            {{"event", "attachment_refs_rebuild_skipped"}, {"reason", reason}});
}

}  // namespace

asio::awaitable<void> DesktopHooks::start_dictionary_hydration(VaultRuntimeState& state) {
  if (auto fn = slot(&SweepHookSlots::dictionary_hydration)) co_await fn(state);
}
asio::awaitable<void> DesktopHooks::start_stray_blob_sweep(VaultRuntimeState& state) {
  if (auto fn = slot(&SweepHookSlots::stray_blob_sweep)) co_await fn(state);
}
namespace {

// The rebuild's work, begun by `run` (see rebuild_attachment_refs).
asio::awaitable<void> rebuild_body(App& app, VaultRuntimeState& state, attachments::AttachmentRefRebuild& run) {
  // One lookup gives the vault and its keys together, so a vault switched
  // in meanwhile is never read with another vault's key.
  std::optional<VaultId> id;
  std::optional<notes::NoteKeys> keys;
  if (auto g = state.slots.active_vault()) {
    id = g->id;
    keys = notes::NoteKeys{g->items_key.copy(), g->meta_vault_id.bytes};
  }
  DesktopPathProvider paths(app);
  auto root = resolve_vault_root_io(paths, id);
  if (!root) {
    rebuild_skipped("vault_dir_resolution_failed");
    co_return;
  }
  if (!keys) {
    rebuild_skipped("slot_not_unlocked");
    co_return;
  }
  VaultIo& io = local_vault_io();
  const Path notes_dir = *root / "notes";
  std::vector<DirEntryInfo> entries;
  auto listed = co_await io.list_dir(notes_dir);
  if (listed) {
    entries = std::move(*listed);
  } else if (listed.error() != zuvo::IoFailureKind::NotFound) {
    rebuild_skipped("scan_failed");
    co_return;
  }
  // A lock meanwhile ends the reading at the next note: the vault's notes
  // are not decoded once it is locked. Two threads: the rest of the unlock
  // and the person's first steps in the vault keep the other cores.
  auto pairs = co_await attachments::scan_note_refs(io, notes_dir, notes::list_note_ids(entries), *keys,
                                                    [&run] { return run.current(); }, kRebuildThreads);
  if (!run.current()) {
    rebuild_skipped("slot_not_unlocked");
    co_return;
  }
  if (!pairs) {
    rebuild_skipped("scan_failed");
    co_return;
  }
  const size_t applied = run.apply(*pairs);
  log_event(LogLevel::Info, DesktopHooks::kLogTarget, "", {{"event", "attachment_refs_rebuilt"}, {"notes", applied}});
}

asio::awaitable<void> rebuild_task(App& app, VaultRuntimeState& state,
                                   std::shared_ptr<attachments::AttachmentRefRebuild> run) {
  co_await rebuild_body(app, state, *run);
}

}  // namespace

// The unlock goes on while the rebuild reads the notes: the rebuild is
// counted as running before this returns, so that whoever asks the
// registry after the unlock waits for its answer.
asio::awaitable<void> DesktopHooks::start_reference_rebuild(VaultRuntimeState& state) {
  auto registry = app_.state<attachments::AttachmentRefRegistry>();
  if (!registry) co_return;
  auto run = std::make_shared<attachments::AttachmentRefRebuild>(registry);
  // On the host's loop, which outlives whatever loop runs this unlock.
  core_doorbell().post([&app = app_, &state, run] {
    asio::co_spawn(core_io(), rebuild_task(app, state, run), asio::detached);
  });
  co_return;
}

asio::awaitable<void> rebuild_attachment_refs(App& app, VaultRuntimeState& state) {
  auto registry = app.state<attachments::AttachmentRefRegistry>();
  if (!registry) co_return;
  attachments::AttachmentRefRebuild run(registry);
  co_await rebuild_body(app, state, run);
}

}  // namespace zuvo::desktop
