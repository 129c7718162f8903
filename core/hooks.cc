// The process-wide registration of the shell's Hooks implementation.
#include "core/hooks.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/task.h"
#include "core/thread_stack.h"

namespace zuvo {
namespace {

// Keeps two process-wide values, the installed lock steps and the cached device signing key, each
// under its own mutex, and runs the lock sequence. Hooks::on_lock ends the session through the
// steps, has release_vault_desktop_state empty the shell's caches and the key, and calls
// vault_locked last.
std::mutex g_steps_mu;
LockSessionSteps g_steps;

std::mutex g_key_mu;
std::optional<DeviceSigningSeed> g_key;

}  // namespace

void install_lock_session_steps(LockSessionSteps steps) noexcept {
  std::lock_guard lock(g_steps_mu);
  g_steps = steps;
}

asio::awaitable<void> Hooks::on_lock(VaultRuntimeState& state, LockCause cause) {
  LockSessionSteps steps;
  {
    // The steps are copied out so that the mutex is free again before the co_await; a suspended
    // coroutine may resume on another thread, which must not unlock it.
    std::lock_guard lock(g_steps_mu);
    steps = g_steps;
  }
  if (steps.teardown_vault_session) co_await steps.teardown_vault_session(state);
  if (steps.lock_person_session) steps.lock_person_session(state);
  release_vault_desktop_state();
  vault_locked(state, cause);
}

uint32_t Hooks::auto_lock_timeout_secs(std::optional<uint32_t> seconds) noexcept {
  if (!seconds) return 300;
  // 10 gives 30, 31 stays 31, and 5000 is cut to 3600.
  uint32_t s = *seconds >= 31 ? std::max<uint32_t>(*seconds, 30) : 30;
  return std::min<uint32_t>(s, 3600);
}

void Hooks::release_vault_desktop_state() {
  close_live_sessions();
  clear_search_state();
  clear_spell_dictionary();
  discard_staged_workspace();
  close_pdf_export();
  clear_agent_runs();
  close_detached_windows();
  clear_cached_secret();
  clear_vault_indices();
  clear_attachment_refs();
  stop_recordings();
  // Last: what the vault's work left on the threads' stacks, this one's and
  // the pool workers'.
  discard_process_pool_stacks();
  discard_stack_below_caller();
}

void cache_device_signing_key(DeviceSigningSeed key) {
  std::lock_guard lock(g_key_mu);
  g_key.emplace(std::move(key));
}

std::optional<DeviceSigningSeed> cached_device_signing_key() {
  std::lock_guard lock(g_key_mu);
  if (!g_key) return std::nullopt;
  // Callers get their own copy, which a later clear_cached_secret does not reach.
  return g_key->copy();
}

void clear_cached_secret() noexcept {
  std::lock_guard lock(g_key_mu);
  g_key.reset();  // the key wipes itself
}

}  // namespace zuvo
