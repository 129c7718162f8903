// The member-names and device-binding planes.
#include "core/plugins/sync/planes/registry_planes.h"

#include "core/log.h"
#include "core/plugins/device_binding/store.h"
#include "core/plugins/member_names/store.h"
#include "core/plugins/sync/planes/disk_failure.h"
#include "core/plugins/sync/planes/registry_merge.h"
#include "core/plugins/sync/state/sync_records.h"
#include "core/singleton_quiesce.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

// Runs one cycle's reconciliation of the two signed registries of a shared vault, member names and
// device bindings. Each plane resolves its group key, takes the store's lock, reads the local file
// and pulls the server's record when its nonce differs. A fetched record is merged against the
// roster and written through write_merged; otherwise the local file is offered for push if the
// sync state does not already account for it. The outcome goes back in a RegistryRun, where push
// holds the sealed bytes to send.
constexpr std::string_view kTarget = "zuvo_core::plugins::sync::orchestrator";

void warn(std::string_view stage, std::string_view event, std::string_view message,
          std::optional<std::string> error = std::nullopt) {
  if (error)
    log_event(LogLevel::Warn, kTarget, {{"message", message}, {"stage", stage}, {"event", event}, {"error", *error}});
  else
    log_event(LogLevel::Warn, kTarget, {{"message", message}, {"stage", stage}, {"event", event}});
}

// A refusal is logged and flagged but carries no error, unlike failed, which hands back a
// SyncError.
RegistryRun refused(std::string_view stage, std::string_view event, std::string_view message,
                    std::optional<std::string> error = std::nullopt) {
  warn(stage, event, message, std::move(error));
  RegistryRun r;
  r.refused = true;
  return r;
}
RegistryRun failed(SyncError e) {
  RegistryRun r;
  r.error = e;
  return r;
}

std::string hex_of(std::span<const uint8_t> b) { return hex_lower(ByteView(b.data(), b.size())); }

// The first stored copy that opens, with its map; none when there is no
// file. A read failure, or a file of which no copy opens, is `unreadable`.
template <typename Map, typename Open>
struct LocalRecord {
  std::optional<Bytes> bytes;
  Map map;
  bool unreadable = false;
};
// Candidates are tried in the order storage gives them, and the bytes kept are those of the copy
// the map came from, so nonce and content belong together.
template <typename Map, typename Open>
asio::awaitable<LocalRecord<Map, Open>> read_local(VaultIo& io, const Path& path, Open open) {
  LocalRecord<Map, Open> out;
  auto copies = co_await io.candidates(path);
  if (!copies) {
    out.unreadable = true;
    co_return out;
  }
  for (auto& copy : *copies) {
    auto opened = open(copy);
    if (!opened) continue;
    out.map = std::move(*opened);
    out.bytes = std::move(copy);
    co_return out;
  }
  // No candidates at all means no file, which is a valid empty registry; two candidates of which
  // neither opens is unreadable.
  out.unreadable = !copies->empty();
  co_return out;
}

// False when the server listed nothing; true when it listed a record and the local file is missing
// or has no readable nonce.
bool differs(const PulledMeta* remote, const std::optional<ContentNonce>& local_nonce) {
  return remote && (!local_nonce || *local_nonce != remote->content_nonce);
}

// The merge of a fetched record is written: the fetched bytes unchanged when
// they hold it already (nothing to push), else the merge sealed anew (and
// pushed). The fetched entry is recorded as synced either way.
template <typename Map, typename Seal>
asio::awaitable<RegistryRun> write_merged(SettingsStageInput& in, const Path& path, const std::string& key_hex,
                                          SingletonPull& pulled, const Map& local, const Map& theirs,
                                          const Map& merged, Seal seal) {
  RegistryRun r;
  // Compared with the local map, not the fetched one: if the server only lacked rows held here,
  // the merge is pushed but changed stays false.
  r.changed = merged != local;
  if (merged == theirs) {
    if (auto done = co_await in.storage.write(path, std::move(pulled.bytes), WriteOptions::replace()); !done)
      co_return failed(disk_failure(done.error()));
  } else {
    auto sealed = seal(merged);
    if (!sealed) co_return failed(SyncError::io());
    // Copied before the write below moves the sealed bytes away, so the file and the push carry
    // the same nonce.
    r.push = *sealed;
    if (auto done = co_await in.storage.write(path, std::move(*sealed), WriteOptions::replace()); !done)
      co_return failed(disk_failure(done.error()));
  }
  // Recorded only after the write succeeded, so a failed write does not mark the server's record
  // as held here. After a merge sealed anew, the record names the server's nonce while the file
  // has a new one; if the push is lost, that difference marks the file as still to be pushed.
  record_blob_synced(in.sync_state, key_hex, pulled.entry);
  co_return r;
}

}  // namespace

// The key tier, the epoch and the roster are checked before the lock is taken, so a cycle that
// cannot merge leaves without touching the file or the server's record.
asio::awaitable<RegistryRun> member_names_plane(SettingsStageInput& in) {
  constexpr std::string_view kStage = "member_names";
  if (!in.member_names_store_id) co_return RegistryRun{};
  auto context = co_await member_names::load_member_names_group_tier(in.storage, in.vault_root, in.key_tier.key);
  if (!context)
    co_return refused(kStage, "phase_skipped", "the member-names keyspace could not be resolved; syncing without it",
                      member_names::member_names_error_debug(context.error()));
  if (context->epoch == 0)
    co_return refused(kStage, "phase_skipped",
                      "vault.meta carries a zero group epoch; the member-names store is not addressable");
  if (!in.roster)
    co_return refused(kStage, "phase_skipped",
                      "the vault's roster did not verify; member names are not merged this cycle");
  // Lock and permit live until the function returns, so the read, the pull, the merge and the
  // write are one step for others that take the same lock.
  auto lock = co_await member_names::member_names_store_singleton().lock();
  auto permit = co_await quiesce_shared();

  const Path path = in.vault_root / std::string(kMemberNamesFile);
  const SyncId& id = *in.member_names_store_id;
  const std::string key_hex = hex_of(id);
  const PulledMeta* remote = store_remote_entry(in.remote_listing, id);
  auto open = [&](ByteView bytes) {
    return open_member_names_blob(context->key.span(), context->vault_id, context->epoch, bytes);
  };
  auto local = co_await read_local<MemberNameMap>(in.storage, path, open);
  // Stops before the pull: merging against an empty map in place of an unreadable file would lose
  // its rows.
  if (local.unreadable)
    co_return refused(kStage, "local_refused", "vault.member-names could not be read; no local mutation this cycle");
  const std::optional<ContentNonce> local_nonce =
      local.bytes ? member_names_blob_nonce(*local.bytes) : std::nullopt;

  SingletonPull pulled = pull_verified_singleton(in.transport, in.token, remote, differs(remote, local_nonce),
                                                 &member_names_blob_nonce, "member-names");
  if (pulled.kind == SingletonPullKind::Failed) co_return failed(SyncError::pull(pulled.error));
  if (pulled.kind == SingletonPullKind::Fetched) {
    auto theirs = open(pulled.bytes);
    if (!theirs)
      co_return refused(kStage, "remote_refused", "the served member-names blob did not decode; no local mutation");
    const MemberNameMap merged = merge_trusted_member_names(local.map, *theirs, *in.roster);
    auto seal = [&](const MemberNameMap& m) {
      return seal_member_names_blob(context->key.span(), context->vault_id, context->epoch, m);
    };
    co_return co_await write_merged(in, path, key_hex, pulled, local.map, *theirs, merged, seal);
  }

  RegistryRun r;
  // A skipped pull flags the run as refused but does not end it; a local change can still go out
  // below.
  r.refused = pulled.kind == SingletonPullKind::Skipped;
  // Comes before the recorded nonce is read, so a record made here from the listed entry counts in
  // the comparison below.
  record_listed_own_record(in.sync_state, key_hex, remote, local_nonce);
  const std::optional<std::string> synced = recorded_content_nonce_hex(in.sync_state, key_hex);
  // With the file at nonce aa, a record of aa means nothing to push and a record of bb means push.
  // With no record, the file goes out only if it holds at least one name, so an empty registry is
  // not published as a first record.
  if (local.bytes && (!local_nonce || !synced || *synced != hex_of(*local_nonce))) {
    if (synced || !local.map.empty()) r.push = *local.bytes;
  }
  co_return r;
}

// Follows the same course as the member names, but the merge can end in a conflict, and the local
// rows are loaded through the binding store.
asio::awaitable<RegistryRun> device_bindings_plane(SettingsStageInput& in) {
  constexpr std::string_view kStage = "device_bindings";
  if (!in.device_bindings_store_id) co_return RegistryRun{};
  auto context = co_await device_binding::read_binding_group_tier(in.storage, in.vault_root, in.key_tier.key);
  if (!context)
    co_return refused(kStage, "phase_skipped", "the device-binding keyspace could not be resolved; syncing without it",
                      device_binding::device_binding_error_debug(context.error()));
  if (context->epoch == 0)
    co_return refused(kStage, "phase_skipped",
                      "vault.meta carries a zero group epoch; the device-binding store is not addressable");
  if (!in.roster)
    co_return refused(kStage, "phase_skipped",
                      "the vault's roster did not verify; device bindings are not merged this cycle");
  auto lock = co_await device_binding::device_binding_store_singleton().lock();
  auto permit = co_await quiesce_shared();

  const Path path = in.vault_root / std::string(kDeviceBindingsFile);
  const SyncId& id = *in.device_bindings_store_id;
  const std::string key_hex = hex_of(id);
  const PulledMeta* remote = store_remote_entry(in.remote_listing, id);
  auto open = [&](ByteView bytes) {
    return open_device_binding_blob(context->key.span(), context->vault_id, context->epoch, bytes);
  };
  auto local = co_await read_local<DeviceBindingMap>(in.storage, path, open);
  const std::optional<ContentNonce> local_nonce =
      local.bytes ? device_bindings_blob_nonce(*local.bytes) : std::nullopt;

  SingletonPull pulled = pull_verified_singleton(in.transport, in.token, remote, differs(remote, local_nonce),
                                                 &device_bindings_blob_nonce, "device-bindings");
  if (pulled.kind == SingletonPullKind::Failed) co_return failed(SyncError::pull(pulled.error));
  if (pulled.kind == SingletonPullKind::Fetched) {
    auto theirs = open(pulled.bytes);
    if (!theirs)
      co_return refused(kStage, "remote_refused", "the served device-binding blob did not decode; no local mutation");
    // The merge takes its local side from this load; the copy read earlier supplies only the nonce
    // and the bytes to push.
    auto mine = co_await device_binding::load_device_bindings(in.storage, in.vault_root, *context);
    if (!mine)
      co_return refused(kStage, "local_refused", "vault.device-bindings could not be read; no local mutation this cycle",
                        device_binding::device_binding_error_debug(mine.error()));
    BindingMerge merge = merge_trusted_bindings(*mine, *theirs, *in.roster);
    // Returns before anything is written or recorded, so the local file and the sync state stay as
    // they were and the ids travel back in the run.
    if (!merge.conflicts.empty()) {
      log_event(LogLevel::Warn, kTarget,
                {{"message", "two copies bind one device to two people at the same version; no local mutation, the "
                             "cycle boundary re-claims this device's own row if it is one of them"},
                 {"stage", kStage},
                 {"event", "merge_conflict"},
                 {"conflicts", std::to_string(merge.conflicts.size())}});
      RegistryRun r;
      r.refused = true;
      r.conflicts = std::move(merge.conflicts);
      co_return r;
    }
    auto seal = [&](const DeviceBindingMap& m) {
      return seal_device_binding_blob(context->key.span(), context->vault_id, context->epoch, m);
    };
    co_return co_await write_merged(in, path, key_hex, pulled, *mine, *theirs, merge.merged, seal);
  }

  RegistryRun r;
  r.refused = pulled.kind == SingletonPullKind::Skipped;
  // With no local copy there is nothing to record or push.
  if (!local.bytes) co_return r;
  record_listed_own_record(in.sync_state, key_hex, remote, local_nonce);
  const std::optional<std::string> synced = recorded_content_nonce_hex(in.sync_state, key_hex);
  auto registry = co_await device_binding::load_device_bindings(in.storage, in.vault_root, *context);
  // A registry that fails to load counts as empty, which keeps a file without a sync record from
  // being pushed.
  const bool empty = !registry || registry->empty();
  // Four cases: nonce and record both known, push when they differ; nonce alone, push unless the
  // registry is empty; record alone, push; neither, push nothing.
  if (local_nonce && synced) {
    if (*synced != hex_of(*local_nonce)) r.push = *local.bytes;
  } else if (local_nonce && !synced) {
    if (!empty) r.push = *local.bytes;
  } else if (!local_nonce && synced) {
    r.push = *local.bytes;
  }
  co_return r;
}

}  // namespace zuvo::sync
