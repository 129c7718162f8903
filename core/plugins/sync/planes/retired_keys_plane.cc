// The retired items keys plane.
#include "core/plugins/sync/planes/retired_keys_plane.h"

#include <algorithm>

#include "core/log.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/sync/planes/disk_failure.h"
#include "core/plugins/sync/planes/settings_planes.h"
#include "core/plugins/sync/planes/unlisted_rows.h"
#include "core/plugins/sync/state/sync_records.h"
#include "protocol/hex.h"
#include "protocol/retired_keys_format.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {
namespace {

constexpr std::string_view kTarget = "zuvo_core::plugins::sync::orchestrator";
constexpr std::string_view kStage = "retired_keys";

using Run = Result<void, SyncError>;

std::string lower_hex(std::span<const uint8_t> b) { return hex_lower(ByteView(b.data(), b.size())); }

void stand_down(std::string_view event, std::string_view message) {
  log_event(LogLevel::Warn, kTarget,
            {{"message", std::string(message)}, {"stage", std::string(kStage)}, {"event", std::string(event)}});
}

bool holds(const std::vector<Key32>& keys, const Key32& k) {
  return std::any_of(keys.begin(), keys.end(), [&](const Key32& h) { return h == k; });
}

// An unreadable or unparsable vault.meta yields no epoch. In apply, an epoch known at only one of
// the two readings counts as a move.
asio::awaitable<std::optional<uint64_t>> key_epoch(VaultIo& io, const Path& root) {
  auto meta = co_await io.read(root / "vault.meta");
  if (!meta) co_return std::nullopt;
  auto ext = parse_vault_meta_ext(*meta);
  if (!ext) co_return std::nullopt;
  co_return ext->group_key_epoch;
}

Path file_of(const Path& root) { return root / std::string(kRetiredItemsKeysFileName); }

// GCC 12 refuses aggregate initialisation of records holding arrays inside
// a coroutine.
PushBlob entry_of(const SyncId& id, uint64_t base, const ContentNonce& nonce, Bytes bytes) {
  PushBlob b;
  b.blob_id = id;
  b.base_version = base;
  b.content_nonce = nonce;
  b.ciphertext = std::move(bytes);
  return b;
}

}  // namespace

// Builds the union in a fixed order: keys already held, then the cycle's, then the new ones. With
// A and B held, the cycle pointing at the same two, and B and C handed in, the result is A, B, C.
void RetiredKeysPlane::hand_keys(PlaneContext& ctx, std::vector<Key32> more) {
  // The cycle's keys may point into `keys_`: both are read before `keys_`
  // is replaced.
  std::vector<Key32> all;
  for (const Key32& k : keys_) all.push_back(k.copy());
  for (const Key32& k : ctx.in.retired_items_keys)
    if (!holds(all, k)) all.push_back(k.copy());
  for (Key32& k : more)
    if (!holds(all, k)) all.push_back(std::move(k));
  keys_ = std::move(all);
  // The assignment above frees the storage the old span may have pointed into, so the span has to
  // be set again each time.
  ctx.in.retired_items_keys = std::span<const Key32>(keys_);
}

asio::awaitable<void> RetiredKeysPlane::scan(PlaneContext& ctx) {
  // Both are cleared first so that a run which stops early leaves apply and push_entries with
  // nothing to do. The held keys are deliberately not cleared.
  id_.reset();
  merged_ = false;
  CycleBodyInput& in = ctx.in;
  if (!in.key_material) co_return;
  id_ = retired_keys_sync_id(*in.key_material);
  if (!id_) co_return;
  ctx.claimed_ids.insert(*id_);
  epoch_at_scan_ = co_await key_epoch(in.storage, in.vault_root);
  // Only the nonce is wanted, so a 30-byte prefix is read instead of the whole file. Without a
  // readable file no local nonce is entered.
  if (auto head = co_await in.storage.read_prefix(file_of(in.vault_root), 30))
    if (auto n = retired_keys_blob_nonce(*head)) ctx.local_nonces[*id_] = *n;
  // With no new keys this still moves the cycle's own keys into the plane's storage, so later
  // calls extend one list.
  hand_keys(ctx);
}

// Fetches and opens the served copy, then takes the note write lock, checks the epoch again,
// merges and writes. Each stand-down holds the cursor and leaves the merged mark unset, which
// keeps push_entries from sending a file that has not taken in the server's copy.
asio::awaitable<Run> RetiredKeysPlane::apply(PlaneContext& ctx) {
  if (!id_ || !ctx.pull) co_return Run{};
  CycleBodyInput& in = ctx.in;
  const SyncId& id = *id_;
  const std::string id_hex = lower_hex(id);
  const KeyView key = in.note_keys.items_key.span();
  const Id16View key_id(in.note_keys.items_key_id);
  const PulledMeta* remote = store_remote_entry(ctx.pull->listed, id);

  // Fetched before the lock: a re-key waits on it.
  std::optional<Bytes> served;
  std::vector<Key32> served_keys;
  {
    std::optional<ContentNonce> local_nonce;
    if (auto head = co_await in.storage.read_prefix(file_of(in.vault_root), 30))
      local_nonce = retired_keys_blob_nonce(*head);
    // Not gated on the record: one the pull seeded names the server's copy,
    // not one merged here, and a union taken twice is the same.
    const bool pull = remote && (!local_nonce || *local_nonce != remote->content_nonce);
    SingletonPull pulled = pull_verified_singleton(in.transport, in.token, remote, pull, &retired_keys_blob_nonce,
                                                   "retired-keys");
    if (pulled.kind == SingletonPullKind::Failed) co_return std::unexpected(SyncError::pull(pulled.error));
    if (pulled.kind == SingletonPullKind::Skipped) {
      ctx.hold_cursor = true;
      co_return Run{};
    }
    if (pulled.kind == SingletonPullKind::Fetched) {
      // Opened before any local change: a copy that does not open under the current items key must
      // not replace or be overwritten by the local file.
      auto opened = open_retired_items_keys(key, key_id, pulled.bytes);
      if (!opened) {
        stand_down("remote_refused", "the served retired items keys do not open; nothing written or pushed");
        ctx.hold_cursor = true;
        co_return Run{};
      }
      served_keys = std::move(*opened);
      // The sealed bytes are kept beside the opened keys so that they can be written unchanged if
      // the merge adds nothing to them.
      served = std::move(pulled.bytes);
    }
  }

  // A re-key stages the file under the new key while holding this lock; one
  // that ran since the scan leaves the merge to the next cycle.
  notes::NoteWriteGuard rekey_lock = co_await notes::note_write_lock();
  if (co_await key_epoch(in.storage, in.vault_root) != epoch_at_scan_) {
    stand_down("epoch_moved_before_store", "the vault took a newer group-key epoch while this cycle ran");
    ctx.hold_cursor = true;
    co_return Run{};
  }
  auto local = co_await in.storage.read(file_of(in.vault_root));
  // A missing file is the ordinary first-sync case and merges as an empty list; any other read
  // failure could hide keys, so it stands down.
  if (!local && local.error() != IoFailureKind::NotFound) {
    stand_down("local_refused", "the retired items keys do not read; they wait for the next cycle");
    ctx.hold_cursor = true;
    co_return Run{};
  }
  std::vector<Key32> local_keys;
  std::optional<ContentNonce> local_nonce;
  if (local) {
    auto opened = open_retired_items_keys(key, key_id, *local);
    if (!opened) {
      stand_down("local_refused", "the retired items keys do not open under the current key; nothing pushed");
      ctx.hold_cursor = true;
      co_return Run{};
    }
    local_keys = std::move(*opened);
    local_nonce = retired_keys_blob_nonce(*local);
  }

  if (served) {
    std::vector<Key32> merged;
    for (const Key32& k : local_keys)
      if (!holds(merged, k)) merged.push_back(k.copy());
    bool gained = false;
    for (const Key32& k : served_keys)
      if (!(k == in.note_keys.items_key) && !holds(merged, k)) {
        merged.push_back(k.copy());
        // Measured against the keys the cycle already holds, not against the local file: a key
        // that is new to the file but known to the cycle is no gain.
        gained = gained || !holds(keys_, k);
      }
    // The cap drops from the front, so local keys go before served ones. Two keys over the limit
    // means the first two are removed.
    if (merged.size() > kRetiredItemsKeysMax) merged.erase(merged.begin(), merged.end() - kRetiredItemsKeysMax);
    // Merged holds no duplicates, so equal size plus containment proves the same set, whatever the
    // order. Local A with served B, A reuses the served bytes, and their nonce matches the record,
    // so nothing is pushed. Local A, C with served A, B gives A, C, B, which is sealed anew and
    // pushed.
    const bool same_as_served = merged.size() == served_keys.size() &&
                                std::all_of(merged.begin(), merged.end(), [&](const Key32& k) { return holds(served_keys, k); });
    Bytes out;
    if (same_as_served) {
      out = std::move(*served);
    } else {
      auto sealed = seal_retired_items_keys(key, key_id, merged);
      if (!sealed) co_return std::unexpected(SyncError::io());
      out = std::move(*sealed);
    }
    // Read here because the write below moves the bytes away.
    const std::optional<ContentNonce> written_nonce = retired_keys_blob_nonce(out);
    auto written = co_await in.storage.write(file_of(in.vault_root), std::move(out), WriteOptions::replace());
    if (!written) co_return std::unexpected(disk_failure(written.error()));
    // The file is in place by now and the rest touches only the cycle's memory, so a waiting
    // re-key can go on.
    rekey_lock.release();
    // The server's nonce: a merge that differs stays unsynced until it lands.
    record_blob_synced(in.sync_state, id_hex, *remote);
    if (written_nonce) ctx.local_nonces[id] = *written_nonce;
    hand_keys(ctx, std::move(merged));
    if (gained) {
      log_event(LogLevel::Info, kTarget,
                {{"message", "the vault's retired items keys brought keys this device did not hold"},
                 {"stage", std::string(kStage)}, {"event", "retired_keys_gained"}});
      forget_unlisted_rows(ctx);
    }
  } else {
    rekey_lock.release();
    // Reached when nothing was fetched: the server lists no copy, or its nonce equalled the local
    // one before the lock.
    record_listed_own_record(in.sync_state, id_hex, remote, local_nonce);
  }
  merged_ = true;
  co_return Run{};
}

asio::awaitable<Run> RetiredKeysPlane::push_entries(PlaneContext& ctx, std::vector<PushBlob>& out) {
  if (!id_ || !merged_) co_return Run{};
  CycleBodyInput& in = ctx.in;
  const std::string id_hex = lower_hex(*id_);
  auto bytes = co_await in.storage.read(file_of(in.vault_root));
  if (!bytes) co_return Run{};
  auto nonce = retired_keys_blob_nonce(*bytes);
  if (!nonce) co_return Run{};
  const auto synced = recorded_content_nonce_hex(in.sync_state, id_hex);
  // The recorded nonce is the server's, so equality means the file is exactly what was last
  // synced.
  if (synced && *synced == lower_hex(*nonce)) co_return Run{};
  // Only a file that opens under the key the push goes out with.
  if (!open_retired_items_keys(in.note_keys.items_key.span(), Id16View(in.note_keys.items_key_id), *bytes))
    co_return Run{};
  auto record = in.sync_state.blobs.find(id_hex);
  // The recorded version is the base only while the server still lists the blob. A record at
  // version 7 gives base 7, but 0 if a whole listing left the blob out.
  const uint64_t base =
      record != in.sync_state.blobs.end() && !left_out_of_whole_listing(ctx, *id_) ? record->second.version : 0;
  out.push_back(entry_of(*id_, base, *nonce, std::move(*bytes)));
  co_return Run{};
}

}  // namespace zuvo::sync
