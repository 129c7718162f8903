// The search role of the desktop Hooks: the index's start-up tasks after an
// unlock.
#include "desktop/shell/hooks/desktop_hooks.h"

namespace zuvo::desktop {

asio::awaitable<void> DesktopHooks::start_search_hydration(VaultRuntimeState& state) {
  if (auto fn = slot(&SearchHookSlots::search_hydration)) co_await fn(state);
}
asio::awaitable<void> DesktopHooks::start_search_persist(VaultRuntimeState& state) {
  if (auto fn = slot(&SearchHookSlots::search_persist)) co_await fn(state);
}

}  // namespace zuvo::desktop
