// Identity members of "sync-state.json".
#include "core/plugins/sync/sync_state_identity.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/plugins/device_binding/device_id.h"
#include "core/singleton.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The whole record must decode by the sync state's own reading rules; the
// members are then kept in their order, with their values untouched.
Result<OrderedJson, SyncStateUndecodable> decode_state(ByteView bytes) {
  // The record is checked by the device binding reader first, so one it cannot read is refused
  // before anything is rewritten.
  if (!device_binding::sync_state_device_id_hex(bytes)) return std::unexpected(SyncStateUndecodable{});
  // With exceptions switched off, malformed text gives a discarded value, which is not an object,
  // so the next check also catches parse failures.
  auto j = OrderedJson::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!j.is_object()) return std::unexpected(SyncStateUndecodable{});
  return j;
}

}  // namespace

AsyncMutex& sync_state_lock() {
  // The mutex is allocated once and never destroyed, so code that still runs during process exit
  // can keep using the reference.
  static auto* lock = new AsyncMutex();
  return *lock;
}

std::string sync_state_update_error_name(const SyncStateUpdateError& e) {
  if (auto* io = std::get_if<IoFailureKind>(&e)) return std::string(io_failure_kind_name(*io));
  return "Undecodable";
}

// Merges the identity into the stored record. The three steps go to singleton_write_back with the
// one process-wide lock, and other writers of this file must take the same lock or one update
// could undo another.
asio::awaitable<Result<void, SyncStateUpdateError>> record_sync_identity(VaultIo& io, Path root,
                                                                         SyncStateIdentity identity) {
  // The reference to identity stays valid across the co_await because the parameter lives in the
  // coroutine frame.
  auto update = [&identity](std::optional<OrderedJson> current) {
    // No current record starts an empty object; otherwise members not named below keep their place
    // and value.
    OrderedJson state = current ? std::move(*current) : OrderedJson::object();
    state["account_hash_hex"] = identity.account_hash_hex;
    state["device_id_hex"] = identity.device_id_hex;
    // Without a new baseline, a meta_baseline_hex already stored stays as it was.
    if (identity.meta_baseline) state["meta_baseline_hex"] = sha256_hex(*identity.meta_baseline);
    return state;
  };
  auto encode = [](const OrderedJson& state) {
    std::string text = state.dump(2);
    return Bytes(text.begin(), text.end());
  };
  auto written = co_await singleton_write_back(io, root / kSyncStateFile, sync_state_lock(), decode_state, update,
                                               encode);
  if (!written) {
    if (auto* kind = std::get_if<IoFailureKind>(&written.error())) co_return std::unexpected(SyncStateUpdateError(*kind));
    co_return std::unexpected(SyncStateUpdateError(SyncStateUndecodable{}));
  }
  co_return Result<void, SyncStateUpdateError>{};
}

void log_sync_state_update_error(std::string_view target, std::string_view operation, const SyncStateUpdateError& e) {
  std::string error = sync_state_update_error_name(e);
  // An undecodable record needs a person and is logged as an error; an I/O failure is logged as a
  // warning.
  if (std::holds_alternative<SyncStateUndecodable>(e)) {
    log_event(LogLevel::Error, target,
              {{"message",
                "sync-state.json exists and did not parse; refusing rather than overwriting a record a human has to "
                "look at"},
               {"stage", "update_sync_state.read"},
               {"operation", operation},
               {"error_kind", "Internal"},
               {"error", error}});
    return;
  }
  log_event(LogLevel::Warn, target,
            {{"message", "device identity could not be persisted; refusing rather than leaving a token with no identity"},
             {"stage", "update_sync_state.write"},
             {"operation", operation},
             {"error_kind", "Internal"},
             {"error", error}});
}

}  // namespace zuvo::sync
