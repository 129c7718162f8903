// This device claims its own row in a shared vault's device bindings: keyed
// by its durable id, naming the person of the person session, carrying the
// public half of its signing key when the key store can prove it, signed
// with the person's key pair. The claim never fails its trigger: its outcome
// is one structured log event, and the next trigger claims again.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>

#include "core/paths.h"
#include "core/plugins/device_binding/device_key.h"
#include "core/plugins/device_binding/errors.h"
#include "core/plugins/device_binding/store.h"
#include "core/session/roles.h"
#include "core/vault_io.h"

namespace zuvo {
class VaultRuntimeState;
}

namespace zuvo::device_binding {

inline constexpr std::string_view kClaimLogTarget = "zuvo_core::plugins::device_binding::commands";

// Logged as `site`: "creation" for vault creation, "unlock" for every other trigger.
enum class ClaimTrigger : uint8_t { Creation, Unlock };
const char* claim_trigger_text(ClaimTrigger trigger);

// The device-key step's answer: Claimed (with the public halves),
// LeftUntouched (no row may be written) or NoHalves (first-form row).

struct ClaimOutcome {
  enum class Kind : uint8_t { AlreadyCurrent, Written, Deferred };
  Kind kind = Kind::AlreadyCurrent;
  DeviceBindingMap live_rows;  // tombstones left out
};
const char* claim_outcome_text(ClaimOutcome::Kind kind);

using ClaimResult = Result<ClaimOutcome, DeviceBindingError>;

// Writes (or, for LeftUntouched, only loads) this device's row. Callers hold
// the store lock and a shared quiesce permit. Io, StoreUnreadable or Codec.
asio::awaitable<ClaimResult> write_device_binding_claim(DeviceKeyClaim key_claim, VaultIo& io, Path root,
                                                        const DeviceBindingContext& context,
                                                        const PersonKeypair& signer, const DeviceId& device_id,
                                                        bool force);

// This device's durable id for the vault, or NoDeviceId.
asio::awaitable<BindingResult<DeviceId>> read_binding_device_id(const VaultPathProvider& paths, VaultIo& io,
                                                                Path root);

// One event: info for a completed claim or a stand-down, warning otherwise.
void log_device_binding_claim_outcome(const ClaimResult& result, ClaimTrigger trigger);

// The whole claim for the active vault at `root`, under the store lock and
// a shared quiesce permit.
asio::awaitable<ClaimResult> run_device_binding_claim(const VaultPathProvider& paths, VaultIo& io, Path root,
                                                      VaultRuntimeState& state, bool force);

// The unlock-time entry: force off, outcome logged with site "unlock".
asio::awaitable<void> claim_device_binding(const VaultPathProvider& paths, VaultIo& io, Path root,
                                           VaultRuntimeState& state);

// The membership role of the unlock paths: the unlock-time claim, and the
// rows the orphan check looks at.
class BindingClaimRole : public MembershipRole {
 public:
  asio::awaitable<void> claim_device_binding(const VaultPathProvider& paths, VaultIo& io, VaultRuntimeState& state,
                                             const std::filesystem::path& root) override;
  asio::awaitable<std::optional<std::map<std::string, ::zuvo::DeviceBindingRow>>> load_device_bindings(
      VaultIo& io, const std::filesystem::path& root, const Key32& group_key) override;
};

// The device-key step the claims use; device_binding::claim_device_key unless a test
// installs another (nullptr restores it). It runs on the blocking-task runner.
using DeviceKeyStep = DeviceKeyClaim (*)();
void set_device_key_step_for_testing(DeviceKeyStep step) noexcept;
asio::awaitable<DeviceKeyClaim> claim_device_key_blocking();

}  // namespace zuvo::device_binding
