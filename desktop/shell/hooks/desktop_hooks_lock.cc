// The lock role of the desktop Hooks: the clean-ups each lock runs, in the
// order the core calls them.
#include "desktop/shell/hooks/desktop_hooks.h"

#include <system_error>

#include "core/plugins/attachments/ref_registry.h"
#include "desktop/runtime/logging.h"
#include "protocol/wipe.h"

namespace zuvo::desktop {
namespace {


}  // namespace

// Clears or closes what the desktop holds for a vault, mostly by passing each hook on to the
// function another feature put in its slot. slot() copies that function under the slots' mutex and
// releases it before the call, so a clean-up may itself use the slots. Attachment references, the
// PDF export window and leftover quick-unlock files are also dealt with directly here.
void DesktopHooks::clear_search_state() {
  if (auto fn = slot(&LockHookSlots::clear_search_state)) fn();
}
void DesktopHooks::clear_spell_dictionary() {
  if (auto fn = slot(&LockHookSlots::clear_spell_dictionary)) fn();
}
void DesktopHooks::clear_vault_indices() {
  if (auto fn = slot(&LockHookSlots::clear_vault_indices)) fn();
  // Tested apart from the slot above, so inference is stopped even when no index clean-up is set.
  if (auto fn = slot(&LockHookSlots::stop_inference)) fn();
}

void DesktopHooks::clear_attachment_refs() {
  auto registry = app_.state<attachments::AttachmentRefRegistry>();
  if (!registry) return;
  std::map<std::string, std::set<std::string>> old;
  std::set<std::string> replaced;
  {
    std::lock_guard lock(registry->mutex);
    // A rebuild still reading stops and applies nothing.
    registry->era.fetch_add(1);
    // Swapping empties the registry in a moment; the slower wiping then runs on the local
    // containers with the mutex free.
    old.swap(registry->refs);
    replaced.swap(registry->replaced);
  }
  while (!replaced.empty()) {
    // Set elements are const in place. An extracted node gives write access, so the string can be
    // wiped before its memory is freed.
    auto node = replaced.extract(replaced.begin());
    wipe_string(node.value());
  }
  while (!old.empty()) {
    // Map keys need the same extraction. A note with two attachment ids takes three wipes: its
    // key, then each id.
    auto node = old.extract(old.begin());
    wipe_string(node.key());
    while (!node.mapped().empty()) {
      auto id = node.mapped().extract(node.mapped().begin());
      wipe_string(id.value());
    }
  }
}

void DesktopHooks::stop_recordings() {
  if (auto fn = slot(&LockHookSlots::stop_recordings)) fn();
}

void DesktopHooks::close_pdf_export() {
  // The window is destroyed even when the slot is empty, and before the slot's function runs.
  if (app_.windows().has_window("pdf-export")) app_.windows().destroy("pdf-export");
  if (auto fn = slot(&LockHookSlots::close_pdf_export)) fn();
}

void DesktopHooks::clear_agent_runs() {
  if (auto fn = slot(&LockHookSlots::clear_agent_runs)) fn();
}
void DesktopHooks::close_live_sessions() {
  if (auto fn = slot(&LockHookSlots::close_live_sessions)) fn();
}
void DesktopHooks::discard_staged_workspace() {
  if (auto fn = slot(&LockHookSlots::discard_staged_workspace)) fn();
}

asio::awaitable<void> DesktopHooks::quiesce_backups(VaultRuntimeState& state) {
  if (auto fn = slot(&LockHookSlots::quiesce_backups)) co_await fn(state);
}

void DesktopHooks::invalidate_quick_unlock(const Path& vault_dir) {
  if (auto fn = slot(&LockHookSlots::invalidate_quick_unlock)) return fn(vault_dir);
  // Without the quick-unlock feature: a stale credential must still go.
  for (const char* name : {"vault.quickunlock", "vault.quickunlock.attempts"}) {
    std::error_code ec;
    // A file that does not exist is no error for remove, so it logs nothing. A failure on the
    // first name still lets the second be tried.
    std::filesystem::remove(vault_dir / name, ec);
    if (ec)
      log_event(LogLevel::Warn, kLogTarget, "",
                {{"event", "quick_unlock_remove_failed"}, {"reason", "invalidate_credential"},
                 {"io_failure_kind", std::string(io_failure_name(io_failure_kind(ec)))}});
  }
}

}  // namespace zuvo::desktop
