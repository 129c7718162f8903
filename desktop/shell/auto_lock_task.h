// The auto-lock task of the desktop program: started once by the setup hook,
// it runs one auto-lock pass every five seconds for the life of the process
// (idle lock with its warning, import-source and recovery time limits).
#pragma once

#include <memory>

#include "core/plugins/vault_unlock/auto_lock.h"
#include "desktop/host/app.h"
#include "desktop/host/clock.h"

namespace zuvo::desktop {

// Starts the task on the core's event loop; never joined.
void start_auto_lock_task(App& app);

// One pass as the task runs it, with the states looked up afresh.
asio::awaitable<AutoLockPassResult> auto_lock_tick(App& app);

// The body of `import_set_hold`: the hold lasts 60 seconds on the host clock.
void auto_lock_hold(AutoLockHold& hold, const HostClock& clock, bool active);

// After an idle lock: hide the main window. The lock's hook starts its page
// anew, and the fresh page shows the window again once it has loaded.
void hide_windows_on_lock(App& app);

}  // namespace zuvo::desktop
