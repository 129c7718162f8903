// The desktop implementation of the core's Hooks: its making and the lock
// of every vault. The operations are in one file a role
// (desktop_hooks_<role>.cc), as the slot structs are.
#include "desktop/shell/hooks/desktop_hooks.h"

#include "core/lifecycle.h"
#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {

std::shared_ptr<Hooks> make_desktop_hooks(App& app) { return std::make_shared<DesktopHooks>(app); }

asio::awaitable<void> lock_all_vaults(Hooks& hooks, VaultRuntimeState& state, LockCause cause) {
  co_await lifecycle::lock_all_vaults(state, hooks, cause);
}

}  // namespace zuvo::desktop
