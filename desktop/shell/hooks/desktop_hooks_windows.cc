// The windows role of the desktop Hooks: the detached windows, capture
// protection, the clipper pairings shown to the browser side, and the main
// window's page after a lock.
#include "desktop/shell/hooks/desktop_hooks.h"

#include "core/session/state.h"
#include "desktop/services/detached_windows.h"
#include "desktop/services/screen_capture.h"

namespace zuvo::desktop {
namespace {

// The names the page reads at its fresh start (ui/src/views/vaults.js).
std::string_view lock_cause_name(LockCause cause) {
  switch (cause) {
    case LockCause::Asked: return "asked";
    case LockCause::Idle: return "idle";
    case LockCause::RekeyedElsewhere: return "rekeyed_elsewhere";
    case LockCause::VaultDeleted: return "vault_deleted";
    case LockCause::VaultMetaChanged: return "vault_meta_changed";
    case LockCause::VaultMetaInvalid: return "vault_meta_invalid";
  }
  return "asked";
}

}  // namespace

void DesktopHooks::close_detached_windows() {
  if (auto fn = slot(&WindowHookSlots::close_detached_windows)) return fn();
  zuvo::desktop::close_detached_windows(app_);
}

void DesktopHooks::apply_capture_protection(bool protect, std::string_view reason) {
  if (auto fn = slot(&WindowHookSlots::apply_capture_protection)) return fn(protect, reason);
  apply_screen_capture_protection_all(app_, protect, reason);
}

void DesktopHooks::load_clipper_pairings(const std::vector<PairedExtension>& entries) {
  if (auto fn = slot(&WindowHookSlots::load_clipper_pairings)) fn(entries);
}

// Every lock ends here. The page keeps what it showed of the vault in its
// engine's memory until that memory goes, and only the end of its process
// takes it away for sure; while a vault stays open the page goes on with it.
void DesktopHooks::vault_locked(const VaultRuntimeState& state, LockCause cause) {
  if (state.slots.active_id()) return;
  if (app_.windows().has_window("main")) app_.windows().end_page_at_lock("main", lock_cause_name(cause));
}

}  // namespace zuvo::desktop
