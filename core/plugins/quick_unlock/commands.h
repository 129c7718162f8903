// The "quick-unlock" plug-in: PIN set-up and unlock with a PIN, status,
// disable, and the biometric commands (no biometric hardware on this
// platform: they answer HardwareUnavailable).
#pragma once

#include <vector>
#include <string_view>
#include <asio/awaitable.hpp>

#include "core/lifecycle.h"
#include "core/plugins/quick_unlock/record.h"
#include "core/plugins/vault_unlock/lifecycle_context.h"

namespace zuvo::quick_unlock {

using lifecycle::CommandReply;
using lifecycle::LifecycleContext;

inline constexpr std::string_view kLogTarget = "zuvo_core::plugins::quick_unlock::commands";

enum class QuickUnlockErrorKind : uint8_t {
  VaultBusyAuth,
  NotUnlocked,
  NotConfigured,
  RequiresFullPassword,
  Cancelled,
  HardwareUnavailable,
  BiometricAuthFailed,
  WrongCredential,
  AttemptsExhausted,
  PinTooShort,
  PinNotDigits,
  InvalidVaultMeta,
  Io,
  WipeFailed,
  Backend,
};
struct QuickUnlockError {
  QuickUnlockErrorKind kind = QuickUnlockErrorKind::Backend;
  uint32_t remaining = 0;                   // WrongCredential
  IoFailureKind io = IoFailureKind::Other;  // Io, WipeFailed
  static QuickUnlockError of(QuickUnlockErrorKind k) { return {k}; }
  static QuickUnlockError io_error(IoFailureKind k) { return {QuickUnlockErrorKind::Io, 0, k}; }
  bool operator==(const QuickUnlockError&) const = default;
};
const char* name(QuickUnlockErrorKind kind);
lifecycle::J to_json(const QuickUnlockError& e);
// "WrongCredential { remaining: 3 }", "Io(NotFound)", "NotConfigured".
std::string debug_form(const QuickUnlockError& e);

struct QuickUnlockStatus {
  bool configured = false;
  std::optional<QuickUnlockMethod> method;
  bool available = false;
};
lifecycle::J to_json(const QuickUnlockStatus& s);

enum class MetaMagic { V01, V02Family, Unrecognised };
MetaMagic probe_meta_magic(ByteView bytes);

asio::awaitable<Result<QuickUnlockStatus, QuickUnlockError>> quick_unlock_status(LifecycleContext& ctx,
                                                                                 std::optional<std::string> vault_id);
asio::awaitable<Result<void, QuickUnlockError>> quick_unlock_setup_pin(LifecycleContext& ctx, SecretBytes pin);
asio::awaitable<Result<void, QuickUnlockError>> quick_unlock_with_pin(LifecycleContext& ctx, SecretBytes pin,
                                                                      std::optional<std::string> vault_id);
asio::awaitable<Result<void, QuickUnlockError>> quick_unlock_disable(LifecycleContext& ctx);
Result<void, QuickUnlockError> disable_quick_unlock(const Path& root, VaultRuntimeState& state);

// Its commands: the check, the names in the table's order (for the
// catalogue) and the dispatch.
const lifecycle::CommandSet<LifecycleContext>& quick_unlock_commands();

}  // namespace zuvo::quick_unlock
