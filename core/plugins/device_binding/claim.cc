// This device claims its own signed row in a shared vault's device bindings.
#include "core/plugins/device_binding/claim.h"

#include <atomic>

#include "core/co_try.h"
#include "core/log.h"
#include "core/plugins/device_binding/device_id.h"
#include "core/session/state.h"
#include "core/task.h"

namespace zuvo::device_binding {
namespace {

using Kind = DeviceBindingError::Kind;

// Null selects the real key step. Atomic, so that installing a step and starting a claim on
// different threads is no data race.
std::atomic<DeviceKeyStep> g_device_key_step{nullptr};

std::optional<DeviceSigningPublicKeys> public_keys_of(const device_binding::DevicePublicHalves& halves) {
  DeviceSigningPublicKeys keys;
  keys.ed25519_public_key = halves.ed25519_public_key;
  keys.ml_dsa_verifying_key = halves.ml_dsa_verifying_key;
  return keys;
}

// Logged as information, not as a warning: the callers below use it for states in which a claim
// has nothing to do, as opposed to one that failed.
void stood_down(const char* message, const char* site, const char* reason) {
  log_event(LogLevel::Info, kClaimLogTarget,
            {{"message", message},
             {"stage", "device_binding_claim"},
             {"event", "claim_stood_down"},
             {"site", site},
             {"reason", reason}});
}

}  // namespace

const char* claim_trigger_text(ClaimTrigger trigger) { return trigger == ClaimTrigger::Creation ? "creation" : "unlock"; }

const char* claim_outcome_text(ClaimOutcome::Kind kind) {
  switch (kind) {
    case ClaimOutcome::Kind::AlreadyCurrent: return "already_current";
    case ClaimOutcome::Kind::Written: return "written";
    case ClaimOutcome::Kind::Deferred: return "deferred";
  }
  // Only a value outside the enumerators gets here.
  return "deferred";
}

// Affects claims that read the pointer afterwards; one that has already read it keeps the step it
// got.
void set_device_key_step_for_testing(DeviceKeyStep step) noexcept { g_device_key_step.store(step); }

asio::awaitable<DeviceKeyClaim> claim_device_key_blocking() {
  // Read once and captured by value, so a step installed while the job waits for its turn cannot
  // change what this claim runs.
  DeviceKeyStep step = g_device_key_step.load();
  auto job = [step] { return step ? step() : device_binding::claim_device_key(); };
  auto joined = co_await run_blocking(std::move(job));
  // A step that did not finish proved nothing about the stored key.
  if (!joined) co_return DeviceKeyClaim{DeviceKeyClaim::Kind::LeftUntouched, std::nullopt};
  co_return std::move(*joined);
}

// Turns the key step's answer into a store action: either a plain load that reports Deferred, or
// an update that may write. Each path that succeeds answers the rows as they stand, so a caller
// gets them even when nothing was written; a store error is passed on in place of an outcome.
asio::awaitable<ClaimResult> write_device_binding_claim(DeviceKeyClaim key_claim, VaultIo& io, Path root,
                                                        const DeviceBindingContext& context,
                                                        const PersonKeypair& signer, const DeviceId& device_id,
                                                        bool force) {
  std::optional<DeviceSigningPublicKeys> keys;
  switch (key_claim.kind) {
    // The state of the key is unknown here, so the update is not called at all and the stored row
    // stays as it is.
    case DeviceKeyClaim::Kind::LeftUntouched: {
      auto loaded = co_await load_device_bindings(io, root, context);
      auto map = CO_TRY(std::move(loaded));
      co_return ClaimOutcome{ClaimOutcome::Kind::Deferred, collect_binding_rows(map)};
    }
    case DeviceKeyClaim::Kind::Claimed:
      // Claimed without halves cannot show which key is at rest: no row.
      if (!key_claim.halves) {
        auto loaded = co_await load_device_bindings(io, root, context);
        auto map = CO_TRY(std::move(loaded));
        co_return ClaimOutcome{ClaimOutcome::Kind::Deferred, collect_binding_rows(map)};
      }
      keys = public_keys_of(*key_claim.halves);
      break;
    // Unlike the deferred cases this goes on to the update, with keys left empty, so the row is
    // claimed without public keys.
    case DeviceKeyClaim::Kind::NoHalves:
      break;
  }
  auto awaited = co_await update_device_bindings(io, root, context, signer, device_id, keys, force);
  auto updated = CO_TRY(std::move(awaited));
  // Whatever is not Written counts as AlreadyCurrent; the rows come from the map the update
  // returned, so no second load is needed.
  auto kind = updated.kind == UpdateOutcome::Kind::Written ? ClaimOutcome::Kind::Written
                                                            : ClaimOutcome::Kind::AlreadyCurrent;
  co_return ClaimOutcome{kind, collect_binding_rows(updated.map)};
}

asio::awaitable<BindingResult<DeviceId>> read_binding_device_id(const VaultPathProvider& paths, VaultIo& io,
                                                                Path root) {
  auto id = co_await device_actor_id(paths, io, std::move(root));
  // Every way of having no id is folded into this one kind, which the logger treats as a
  // stand-down and not as a failure.
  if (!id) co_return std::unexpected(DeviceBindingError::of(Kind::NoDeviceId));
  co_return *id;
}

void log_device_binding_claim_outcome(const ClaimResult& result, ClaimTrigger trigger) {
  const char* site = claim_trigger_text(trigger);
  if (result) {
    log_event(LogLevel::Info, kClaimLogTarget,
              {{"message", "this device's binding claim finished"},
               {"stage", "device_binding_claim"},
               {"event", "claim_completed"},
               {"site", site},
               {"outcome", claim_outcome_text(result->kind)}});
    // Success has to leave here, because error() below may be called only on a failed result.
    return;
  }
  switch (result.error().kind) {
    case Kind::SlotNotUnlocked:
      stood_down("no person session is held, so this device cannot claim its binding", site, "no_person_session");
      return;
    case Kind::NotASharedVault:
      stood_down("this vault carries no binding store", site, "not_a_shared_vault");
      return;
    case Kind::NoDeviceId:
      stood_down("this device has no durable id, so no row can name it", site, "no_device_id");
      return;
    // The remaining kinds fall out of the switch to the warning below, which carries the full
    // error text.
    default: break;
  }
  std::string error = device_binding_error_debug(result.error());
  log_event(LogLevel::Warn, kClaimLogTarget,
            {{"message", "the device-binding claim did not complete; a later claim for this device retries it"},
             {"event", "device_binding_claim_failed"},
             {"site", site},
             {"error", error}});
}

namespace {
// Steps 3 to 7 of the claim, run with the lock and the permit held.
asio::awaitable<ClaimResult> gather_and_write(const VaultPathProvider& paths, VaultIo& io, const Path& root,
                                              VaultRuntimeState& state, bool force) {
  // Comes first, so a vault for which no context can be built ends the claim before the device id
  // is read or the key step runs.
  auto loaded = co_await device_binding_store_context(paths, state, io, root);
  auto context = CO_TRY(std::move(loaded));
  // Both missing answers, the identity here and the snapshot below, give the same kind, which is
  // logged as "no_person_session".
  if (!state.person.public_identity()) co_return std::unexpected(DeviceBindingError::of(Kind::SlotNotUnlocked));
  auto signer = state.person.snapshot();
  if (!signer) co_return std::unexpected(DeviceBindingError::of(Kind::SlotNotUnlocked));
  auto fetched = co_await read_binding_device_id(paths, io, root);
  auto device_id = CO_TRY(std::move(fetched));
  // The key step runs after the last check that can end the claim early, so a claim that stands
  // down never starts it.
  DeviceKeyClaim key_claim = co_await claim_device_key_blocking();
  co_return co_await write_device_binding_claim(std::move(key_claim), io, root, context, *signer, device_id, force);
}
}  // namespace

asio::awaitable<ClaimResult> run_device_binding_claim(const VaultPathProvider& paths, VaultIo& io, Path root,
                                                      VaultRuntimeState& state, bool force) {
  // The store lock is taken before the permit, and both are held over the whole read, key step and
  // write, so no other holder of this lock can change the bindings between the load and the write.
  // Code that needs both should take them in this order, or two tasks could wait for each other.
  auto store_lock = co_await device_binding_store_singleton().lock();
  auto permit = co_await quiesce_shared();
  // Failures come back as values, so the releases below run for them too. The root passed by
  // reference is this coroutine's own parameter and lives until the call has ended.
  auto result = co_await gather_and_write(paths, io, root, state, force);
  permit.release();
  store_lock.release();
  co_return result;
}

// Answers nothing to its caller: success and failure alike end in the log event, so an unlock
// cannot fail on the returned result.
asio::awaitable<void> claim_device_binding(const VaultPathProvider& paths, VaultIo& io, Path root,
                                           VaultRuntimeState& state) {
  auto result = co_await run_device_binding_claim(paths, io, std::move(root), state, false);
  log_device_binding_claim_outcome(result, ClaimTrigger::Unlock);
}

asio::awaitable<void> BindingClaimRole::claim_device_binding(const VaultPathProvider& paths, VaultIo& io,
                                                            VaultRuntimeState& state, const std::filesystem::path& root) {
  // The qualification is needed, since the bare name would find this member and hide the free
  // function. The free function also takes root before state, the reverse of the role's order.
  co_await device_binding::claim_device_binding(paths, io, root, state);
}

using UnlockRows = std::map<std::string, ::zuvo::DeviceBindingRow>;

// Null means the context or the bindings could not be read; an empty map means they were read and
// hold no rows. Callers must keep the two apart.
asio::awaitable<std::optional<UnlockRows>> BindingClaimRole::load_device_bindings(VaultIo& io,
                                                                                 const std::filesystem::path& root,
                                                                                 const Key32& group_key) {
  auto context = co_await read_binding_group_tier(io, root, group_key);
  if (!context) co_return std::nullopt;
  auto map = co_await device_binding::load_device_bindings(io, root, *context);
  if (!map) co_return std::nullopt;
  UnlockRows rows;
  // Tombstones are kept and flagged here, unlike in a claim's live rows. The keys are reduced to
  // whether each is present, so no key material leaves through this map.
  for (const auto& [device, entry] : *map)
    rows[device] = ::zuvo::DeviceBindingRow{entry.tombstone, entry.device_ed_pk.has_value(),
                                            entry.device_mldsa_vk.has_value()};
  co_return rows;
}

}  // namespace zuvo::device_binding
