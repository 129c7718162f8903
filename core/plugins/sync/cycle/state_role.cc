// The sync feature's unlock role.
#include "core/plugins/sync/cycle/state_role.h"

#include "core/log.h"
#include "core/plugins/sync/planes/head_authority.h"
#include "core/plugins/sync/planes/rekey_rebase.h"
#include "core/plugins/sync/state/markers.h"
#include "core/plugins/sync/state/quarantine.h"
#include "core/plugins/sync/state/sync_state.h"

namespace zuvo::sync {
namespace {

// Gives the unlock code its view of sync's on-disk state and stores what an unlock leaves behind:
// the meta baseline, the content epoch and a pending re-base. Each file access goes through the
// one VaultIo the role borrows, which must outlive it. The three writers return nothing, so a
// failed write reaches the caller only as a warning in the log that names its stage.
constexpr std::string_view kTarget = "zuvo_core::plugins::sync::state";

void log_failure(std::string_view stage, const SyncStateError& e) {
  log_event(LogLevel::Warn, kTarget,
            {{"message", "a sync state file could not be updated after unlock"},
             {"stage", stage},
             {"error", sync_state_error_name(e)}});
}

}  // namespace

asio::awaitable<void> SyncStateFileRole::set_meta_baseline(const std::filesystem::path& root,
                                                           const std::string& digest_hex) {
  // False marks a digest that is already stored and leaves the state untouched. The root and
  // digest are references held across the suspension, so the caller must keep both alive until the
  // awaitable completes.
  auto updated = co_await update_sync_state(io_, root, [&digest_hex](SyncState& s) {
    if (s.meta_baseline_hex == digest_hex) return false;
    s.meta_baseline_hex = digest_hex;
    return true;
  });
  if (!updated) log_failure("set_meta_baseline", updated.error());
}

asio::awaitable<bool> SyncStateFileRole::published(const std::filesystem::path& vault_dir) {
  auto state = co_await published_state(io_, vault_dir);
  co_return state.published;
}

DeviceKeyStatus SyncStateFileRole::device_key_status(const std::string& site) {
  // The sync:: qualifier is needed: without it the name finds this member, not the free function
  // that inspects the key.
  switch (sync::device_key_status(site).kind) {
    case device_binding::DeviceKeyAtRest::Kind::Present:
      return DeviceKeyStatus::Present;
    case device_binding::DeviceKeyAtRest::Kind::Absent:
      return DeviceKeyStatus::Absent;
    case device_binding::DeviceKeyAtRest::Kind::Unreadable:
      return DeviceKeyStatus::Unreadable;
  }
  // Reached only by a kind outside the three cases. It answers Unreadable, not Absent, so an
  // unforeseen value never passes for a missing key.
  return DeviceKeyStatus::Unreadable;
}

asio::awaitable<void> SyncStateFileRole::write_content_epoch(const std::filesystem::path& root, uint64_t epoch) {
  auto written = co_await sync::write_content_epoch(io_, root, epoch);
  if (!written) log_failure("write_content_epoch", written.error());
}

// A journal can outlive a re-base that already landed (its removal failed
// once): a head of the shared form accepted here means there is nothing
// left to re-base on.
asio::awaitable<void> SyncStateFileRole::arm_rebase_after_move(const std::filesystem::path& root) {
  if (co_await shared_head_accepted(io_, root)) co_return;
  auto armed = co_await arm_rekey_rebase(io_, root);
  if (!armed) log_failure("arm_rekey_rebase", armed.error());
}

}  // namespace zuvo::sync
