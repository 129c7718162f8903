// The auto-lock pass and the time-to-live checks of import and recovery.
#include "core/plugins/vault_unlock/auto_lock.h"

#include "core/session/events.h"

namespace zuvo {
using namespace vault_unlock;  // events

void AutoLockHold::set(bool active, uint64_t now_ms) {
  std::lock_guard l(mu_);
  // Each activation restarts the full period and none lasts longer unrenewed, so a caller that
  // never clears the hold cannot suspend the idle lock for good. Set at 100000, it ends at 160000.
  if (active) deadline_ms_ = now_ms + kAutoLockHoldMs;
  else deadline_ms_.reset();
}

bool AutoLockHold::active(uint64_t now_ms) const {
  std::lock_guard l(mu_);
  // The end is exclusive: at exactly the deadline the hold is over. A passed deadline stays stored
  // but has no effect.
  return deadline_ms_ && now_ms < *deadline_ms_;
}

asio::awaitable<bool> expire_import_source(VaultRuntimeState& state, uint64_t now_ms) {
  auto taken = co_await state.slots.take_expired_import_source(now_ms, kImportSourceTtlMs);
  if (!taken) co_return false;
  // Must come before the reset below, because the folder's path lives in the entry that the reset
  // destroys.
  state.staging.discard(taken->second.source_dir);
  taken.reset();  // keys wipe here
  log_event(EventLevel::Info, "an import source outlived its TTL; its key material was dropped and zeroized",
            {{"event", std::string("import_source_expired")}});
  co_return true;
}

namespace {
uint64_t measure_idle(VaultRuntimeState& state, const AutoLockEnv& env) {
  uint64_t app_idle = state.activity.idle_ms(env.monotonic_ms());
  // A system reading replaces the app's own figure, whichever is larger: app 400000 and system
  // 2000 give 2000. The app's figure serves when there is no callback or it answers none.
  if (env.system_idle_ms)
    if (auto sys = env.system_idle_ms()) return *sys;
  return app_idle;
}
}  // namespace

asio::awaitable<AutoLockPassResult> auto_lock_pass(VaultRuntimeState& state, std::shared_ptr<Hooks> hooks,
                                                   const AutoLockHold* hold, const AutoLockEnv& env) {
  if (!hooks) hooks = std::make_shared<NoopHooks>();
  // A closed source does not end the pass; the checks for recovery and idleness still follow.
  bool expired_source = co_await expire_import_source(state, env.monotonic_ms());

  // Recovery sessions expire by their own age, also while another vault is
  // unlocked: a root key must not stay in memory without limit.
  if (auto rec = co_await state.slots.take_expired_recovering(env.monotonic_ms(), kRecoveryTtlMs)) {
    log_event(EventLevel::Info, "auto-lock TTL expired the recovery session; root_key + items_key wipe on Drop",
              {{"event", std::string("vault_locked")}, {"from_slot_kind", std::string("recovering")},
               {"reason", std::string("recovering_ttl")}});
    // Drops the session's keys before the hook is called.
    rec.reset();
    hooks->apply_capture_protection(true, "lock_reset");
    // Ends the pass here; an unlocked vault gets its idle check on a later pass.
    co_return AutoLockPassResult::RecoveryExpired;
  }

  auto focused = state.slots.focused_id();
  if (!focused || state.slots.kind(*focused) != SlotKind::Unlocked)
    co_return expired_source ? AutoLockPassResult::ImportSourceExpired : AutoLockPassResult::Nothing;
  // Tested after both time-to-live checks, so a hold delays only the idle lock and never keeps an
  // expired source or recovery session alive.
  if (hold && hold->active(env.monotonic_ms())) co_return AutoLockPassResult::Nothing;
  // Widened before the multiplication, so a large number of seconds does not wrap at 32 bits; 300
  // seconds give 300000.
  uint64_t timeout_ms = uint64_t{state.activity.auto_lock_seconds()} * 1000;
  if (measure_idle(state, env) < timeout_ms) co_return AutoLockPassResult::Nothing;
  env.emit_lock_imminent();
  co_await env.sleep(kLockGraceMs);
  // Persist while the keys are still in place, then decide under the write lock.
  co_await hooks->start_search_persist(state);
  // Measures anew instead of reusing the earlier figure, since the user may have returned during
  // the grace wait or the persist. With a timeout of 300000, a first reading of 301000 leads to
  // the warning, but a second of 800 keeps the slot and the pass answers Warned.
  auto still_idle = [&] { return measure_idle(state, env) >= timeout_ms; };
  auto removed = co_await state.slots.remove_active_if(still_idle);
  if (!removed) co_return AutoLockPassResult::Warned;
  // Both calls need the id held in the removed entry, so they precede its reset.
  state.labels.forget_label(removed->first);
  state.labels.forget_icon(removed->first);
  log_event(EventLevel::Info, "auto-lock on idle dropped the Unlocked slot; Zeroizing fields wipe on Drop",
            {{"event", std::string("vault_locked")}, {"from_slot_kind", std::string("unlocked")},
             {"reason", std::string("idle_timeout")}});
  // The slot's keys go before the hook is awaited, so they do not stay in memory while it runs.
  removed.reset();
  // The session's steps have to be in the lock sequence before the lock hook runs.
  install_vault_session_lock_steps();
  co_await hooks->on_lock(state, LockCause::Idle);  // import sources, person session, auxiliary record, shell caches, cached key
  // The person's key pair, profile keys and auxiliary record are dropped here directly, whatever
  // the hook did with them.
  if (auto kp = state.person.lock()) kp.reset();
  state.person.take_profile_keys();
  state.person.clear_auxiliary_record();
  if (env.hide_windows) env.hide_windows();
  hooks->apply_capture_protection(true, "lock_reset");
  co_return AutoLockPassResult::Locked;
}

}  // namespace zuvo
