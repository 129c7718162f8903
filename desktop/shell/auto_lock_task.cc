// The auto-lock task on the host: its loop, the hold and the window reset.
#include "desktop/shell/auto_lock_task.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>

#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {

void auto_lock_hold(AutoLockHold& hold, const HostClock& clock, bool active) {
  hold.set(active, clock.monotonic_ms());
}

void hide_windows_on_lock(App& app) {
  if (app.windows().has_window("main")) app.windows().hide("main");
}

asio::awaitable<AutoLockPassResult> auto_lock_tick(App& app) {
  auto handles = app.state<UnlockHandles>();
  if (!handles || !handles->state) co_return AutoLockPassResult::Nothing;
  auto clock = host_clock(app);
  auto hooks = app.state<Hooks>();
  if (!hooks) hooks = handles->hooks;
  auto hold = app.state<AutoLockHold>();
  AutoLockEnv env;
  env.monotonic_ms = [clock] { return clock->monotonic_ms(); };
  env.system_idle_ms = [&app] { return app.windows().system_idle_ms(); };
  env.emit_lock_imminent = [&app] { app.emit("vault-lock-imminent", Json(nullptr)); };
  env.sleep = [clock](uint64_t ms) { return clock->wait_until(clock->monotonic_ms() + ms); };
  env.hide_windows = [&app] { hide_windows_on_lock(app); };
  co_return co_await auto_lock_pass(*handles->state, std::move(hooks), hold.get(), env);
}

namespace {

// Dropped with the application's states: a tick that comes after that finds
// the flag down and touches nothing of the application.
struct AutoLockTaskLifetime {
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  ~AutoLockTaskLifetime() { alive->store(false); }
};

// Passes never overlap: the next tick is awaited only after a pass ends;
// ticks missed by a long pass are skipped.
asio::awaitable<void> auto_lock_task(App& app, std::shared_ptr<HostClock> clock,
                                     std::shared_ptr<std::atomic<bool>> alive) {
  uint64_t next = clock->monotonic_ms();
  for (;;) {
    co_await clock->wait_until(next);
    if (!alive->load()) co_return;
    (void)co_await auto_lock_tick(app);
    const uint64_t now = clock->monotonic_ms();
    next += kAutoLockTickMs;
    if (next <= now) next = now + kAutoLockTickMs - (now - next) % kAutoLockTickMs;
  }
}

}  // namespace

void start_auto_lock_task(App& app) {
  auto lifetime = std::make_shared<AutoLockTaskLifetime>();
  if (!app.manage(lifetime)) return;  // started already
  auto clock = host_clock(app);
  clock->task_started();
  asio::co_spawn(core_io(), auto_lock_task(app, clock, lifetime->alive), asio::detached);
}

}  // namespace zuvo::desktop
