// One pass of the auto-lock task (every 5 seconds) and the time-to-live
// checks of import sources and recovery sessions.
//
// The idle lock runs the same session teardown as the `lock` command: every
// key and secret the session holds is wiped (slot keys, person key pair and
// profile keys, the auxiliary record, the cached device signing key, agent
// state), and the search index is persisted first.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/session/state.h"

namespace zuvo {

inline constexpr uint64_t kAutoLockTickMs = 5000;
inline constexpr uint64_t kImportSourceTtlMs = 1800 * 1000;
inline constexpr uint64_t kRecoveryTtlMs = 600 * 1000;
inline constexpr uint64_t kLockGraceMs = 1500;
inline constexpr uint64_t kAutoLockHoldMs = 60 * 1000;

// The hold that suspends the idle check (import in progress).
class AutoLockHold {
 public:
  void set(bool active, uint64_t now_ms);
  bool active(uint64_t now_ms) const;

 private:
  mutable std::mutex mu_;
  std::optional<uint64_t> deadline_ms_;
};

// Closes the oldest-expired import source (at most one per pass); true when one was closed.
asio::awaitable<bool> expire_import_source(VaultRuntimeState& state, uint64_t now_ms);

}  // namespace zuvo

#include "core/plugins/vault_unlock/commands.h"
namespace zuvo {

// What the desktop side gives the pass: the clock, the system idle time,
// the warning event, the grace wait and the windows hidden at the lock.
struct AutoLockEnv {
  std::function<uint64_t()> monotonic_ms;
  std::function<std::optional<uint64_t>()> system_idle_ms;  // none: use the activity stamp
  std::function<void()> emit_lock_imminent;
  std::function<asio::awaitable<void>(uint64_t ms)> sleep;
  std::function<void()> hide_windows;  // "main"; its page starts anew through the lock's hook
};

enum class AutoLockPassResult { Nothing, ImportSourceExpired, Warned, Locked, RecoveryExpired };

asio::awaitable<AutoLockPassResult> auto_lock_pass(VaultRuntimeState& state, std::shared_ptr<Hooks> hooks,
                                                   const AutoLockHold* hold, const AutoLockEnv& env);
}  // namespace zuvo
