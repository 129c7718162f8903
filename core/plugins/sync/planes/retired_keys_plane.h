// The retired items keys of a shared vault ("vault.retired-keys",
// protocol/retired_keys_format.h) kept in agreement with the server: one
// sealed blob under an id derived from the group key, so each epoch has a
// store of its own, which only the holders of that epoch's keys open.
//
// The server never replaces a complete attachment blob: one uploaded at an
// epoch stays sealed under that epoch's items key. A device that never held
// it (added after a removal, or one that skipped an epoch while away) opens
// such a blob only with the keys this store brings. The plane merges the
// served copy by union into the local file, sealed under the current key,
// and pushes the local file when it changed since its last sync. A merge
// that brings keys hands them to the rest of the cycle at once and has the
// attachments refused before looked at again.
//
// It runs before the attachments plane (CyclePlanes in
// desktop/shell/features/sync_cycle_runtime.cc). The file's other writers
// are the re-keys (core/plugins/sync/membership/retired_keys.h), which hold
// the note write lock, as the plane's merge does.
#pragma once

#include <optional>
#include <vector>

#include "core/plugins/sync/planes/orchestrator.h"

namespace zuvo::sync {

class RetiredKeysPlane final : public CyclePlane {
 public:
  std::string_view name() const override { return "retired-keys"; }
  asio::awaitable<void> scan(PlaneContext& ctx) override;
  asio::awaitable<Result<void, SyncError>> apply(PlaneContext& ctx) override;
  asio::awaitable<Result<void, SyncError>> push_entries(PlaneContext& ctx, std::vector<PushBlob>& out) override;
  asio::awaitable<void> settle(PlaneContext&) override { co_return; }

 private:
  // Points the cycle's retired keys at `keys_`, with any it held besides
  // and `more`.
  void hand_keys(PlaneContext& ctx, std::vector<Key32> more = {});

  std::optional<SyncId> id_;
  std::optional<uint64_t> epoch_at_scan_;
  bool merged_ = false;  // the served copy, if any, is in the local file
  // Every key the cycle may open a served copy with; kept across the runs
  // of one cycle, since the cycle's input points into it.
  std::vector<Key32> keys_;
};

}  // namespace zuvo::sync
