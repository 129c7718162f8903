// The attachments catalog plane, the attachment blob phase and the
// attachments' share of the push list.
#include "core/plugins/sync/planes/attachment_planes.h"

#include <algorithm>
#include <atomic>
#include <set>

#include "core/co_try.h"
#include "core/log.h"
#include "core/test_kill_switch.h"
#include "core/plugins/attachments/blob.h"
#include "core/plugins/attachments/text_cache.h"
#include "core/plugins/attachments/tombstone_queue.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/sync/planes/attachment_merge.h"
#include "core/plugins/sync/planes/attachment_transfer.h"
#include "core/plugins/sync/planes/disk_failure.h"
#include "core/plugins/sync/planes/unlisted_rows.h"
#include "core/plugins/sync/state/sync_records.h"
#include "protocol/hex.h"
#include "protocol/person_rekey.h"
#include "protocol/secure.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {
namespace {

constexpr std::string_view kTarget = "zuvo_core::plugins::sync::orchestrator";
constexpr std::string_view kStage = "attachments_catalog";

using Run = Result<void, SyncError>;

std::string lower_hex(std::span<const uint8_t> b) { return hex_lower(ByteView(b.data(), b.size())); }

const BlobSyncState* record_of(const SyncState& s, const BlobId& id) {
  auto it = s.blobs.find(lower_hex(id));
  return it == s.blobs.end() ? nullptr : &it->second;
}

void stand_down(std::string_view event, std::string_view message) {
  log_event(LogLevel::Warn, kTarget, {{"message", std::string(message)}, {"stage", std::string(kStage)},
                                      {"event", std::string(event)}});
}

// GCC 12 refuses aggregate initialisation of records holding arrays inside
// a coroutine; plain builders instead.
PushBlob entry_of(const BlobId& id, uint64_t base, const ContentNonce& nonce, Bytes bytes, bool tombstone,
                  std::optional<AttachmentId> attachment) {
  PushBlob b;
  b.blob_id = id;
  b.base_version = base;
  b.content_nonce = nonce;
  b.ciphertext = std::move(bytes);
  b.tombstone = tombstone;
  b.attachment_id = attachment;
  return b;
}
LocalAttachmentBlob local_blob(const AttachmentId& id, const ContentNonce& nonce) {
  LocalAttachmentBlob b;
  b.attachment_id = id;
  b.blob_id = attachment_blob_id(id);
  b.content_nonce = nonce;
  return b;
}

Path blob_file(const Path& root, const AttachmentId& id) {
  return attachment_blobs_dir(root) / attachments::attachment_id_hex(id);
}

// The highest version of a blob this cycle's pull listed.
std::optional<uint64_t> listed_version(const PullPage* pull, const BlobId& id) {
  std::optional<uint64_t> v;
  if (!pull) return v;
  for (const auto& m : pull->listed)
    if (m.blob_id == id) v = std::max(v.value_or(0), m.version);
  return v;
}

// The group-key epoch of the vault's own record; none for a vault without
// one or a record that does not read.
asio::awaitable<std::optional<uint64_t>> local_key_epoch(VaultIo& io, const Path& root) {
  auto meta = co_await io.read(root / "vault.meta");
  if (!meta) co_return std::nullopt;
  auto ext = parse_vault_meta_ext(*meta);
  if (!ext) co_return std::nullopt;
  co_return ext->group_key_epoch;
}

// The served bytes with their key wrap sealed again under the cycle's items
// key, when it opens under an items key this vault held before a re-key
// here: another device may have uploaded them under that key while it
// rotated, and the server never replaces a complete blob. Only the wrap
// changes, so the content nonce stays the one listed. None when no retired
// key opens it.
std::optional<Bytes> reseal_from_retired_key(ByteView bytes, const AttachmentId& id, const CycleBodyInput& in) {
  for (const Key32& retired : in.retired_items_keys) {
    Nonce24 nonce{};
    if (!secure_random(nonce)) return std::nullopt;
    auto resealed = rekey_attachment_blob(bytes, id, in.note_keys.items_key_id, retired.span(),
                                          in.note_keys.items_key.span(), nonce);
    if (resealed) return std::move(*resealed);
  }
  return std::nullopt;
}

std::atomic<int>& upload_holds() {
  static std::atomic<int> holds{0};
  return holds;
}

}  // namespace

NewBlobUploadHold::NewBlobUploadHold() { ++upload_holds(); }
NewBlobUploadHold::~NewBlobUploadHold() { --upload_holds(); }
bool new_blob_uploads_held() { return upload_holds().load() > 0; }

BlobId attachment_blob_id(const AttachmentId& id) {
  BlobId b{};
  std::copy_n(id.begin(), b.size(), b.begin());
  return b;
}

bool local_catalog_needs_push(bool local_copy, const std::optional<ContentNonce>& local_nonce,
                              const std::optional<std::string>& last_synced_hex, size_t local_entries) {
  if (!local_copy) return false;
  if (local_nonce && last_synced_hex && lower_hex(*local_nonce) == *last_synced_hex) return false;
  if (!local_nonce && !last_synced_hex) return false;
  if (local_entries > 0) return true;
  return last_synced_hex.has_value();
}

asio::awaitable<void> AttachmentsPlane::scan(PlaneContext& ctx) {
  keys_.reset();
  index_.clear();
  result_ = CatalogPhaseResult{};
  counts_ = AttachmentCounts{};
  pushed_tombstones_.clear();
  tombstone_blobs_.clear();
  CycleBodyInput& in = ctx.in;
  if (!in.key_material) co_return;
  epoch_at_scan_ = co_await local_key_epoch(in.storage, in.vault_root);
  auto gen = co_await attachments::load_attachments_catalog_singleton(in.storage, in.vault_root / "vault.meta");
  if (!gen) co_return;
  Keys k;
  k.catalog_key = singleton_subkey(*in.key_material, gen->version5, subkey_label::kAttachmentCatalog);
  k.gen = *gen;
  k.catalog_id = shared_singleton_sync_id(*in.key_material, SubkeyLabel::AttachmentsCatalogSyncId);
  ctx.claimed_ids.insert(k.catalog_id);
  if (auto head = co_await in.storage.read_prefix(attachments_catalog_path(in.vault_root), 30))
    if (auto n = attachments_catalog_nonce(*head)) ctx.local_nonces[k.catalog_id] = *n;
  keys_ = std::move(k);

  // The local attachment blob index: every blob file named by its id whose
  // header carries a content nonce.
  auto listing = co_await in.storage.list_dir(attachment_blobs_dir(in.vault_root));
  if (!listing) co_return;
  for (const auto& entry : *listing) {
    auto id = attachments::parse_attachment_id_hex(entry.name);
    if (!id) continue;
    auto head = co_await in.storage.read_prefix(blob_file(in.vault_root, *id), 136);
    if (!head) continue;
    auto nonce = attachment_blob_nonce(*head);
    if (!nonce) continue;
    LocalAttachmentBlob b = local_blob(*id, *nonce);
    index_[b.blob_id] = b;
    ctx.local_nonces[b.blob_id] = *nonce;
  }
  share_index(ctx);
  if (!index_.empty()) co_await test_hold_point("attachment_blobs_listed");
}

asio::awaitable<Run> AttachmentsPlane::apply(PlaneContext& ctx) {
  if (!keys_) co_return Run{};
  CO_TRY_VOID(co_await catalog_plane(ctx));
  if (result_.ran) CO_TRY_VOID(co_await blob_phase(ctx));
  share_index(ctx);
  co_return Run{};
}

asio::awaitable<Run> AttachmentsPlane::catalog_plane(PlaneContext& ctx) {
  CycleBodyInput& in = ctx.in;
  const Keys& k = *keys_;
  auto guard = co_await attachments::catalog_write_lock().lock();
  const Path path = attachments_catalog_path(in.vault_root);
  const std::string id_hex = lower_hex(k.catalog_id);

  // Only an absent catalog is empty: one that is there and does not read or
  // open is never merged over, replaced or pushed.
  auto local = co_await in.storage.read(path);
  const bool local_copy = local.has_value();
  if (!local && local.error() != IoFailureKind::NotFound) {
    stand_down("local_refused", "the local attachment catalog does not read; attachments wait for the next cycle");
    ctx.hold_cursor = true;
    co_return Run{};
  }
  std::optional<ContentNonce> local_nonce;
  attachments::AttachmentCatalog local_catalog;
  if (local_copy) {
    local_nonce = attachments_catalog_nonce(*local);
    auto opened = attachments::decode_attachments_catalog(k.catalog_key.span(), k.gen.vault_id, *local);
    if (!opened) {
      stand_down("local_refused", "the local attachment catalog does not open; attachments wait for the next cycle");
      ctx.hold_cursor = true;
      co_return Run{};
    }
    local_catalog = std::move(*opened);
  }

  const PulledMeta* remote = nullptr;
  if (ctx.pull)
    for (const auto& m : ctx.pull->listed)
      if (m.blob_id == k.catalog_id && !m.attachment_id) {
        remote = &m;
        break;
      }

  if (remote && (!local_nonce || remote->content_nonce != *local_nonce)) {
    auto fetched = fetch_blob_with_retry(in.transport, in.token, k.catalog_id);
    if (!fetched) co_return std::unexpected(SyncError::pull(fetched.error()));
    if (attachments_catalog_nonce(*fetched) != remote->content_nonce) {
      log_event(LogLevel::Warn, kTarget,
                {{"message", "served bytes do not carry the advertised content_nonce; skipping with no local mutation"},
                 {"stage", "singleton_pull_verify"}, {"family", "catalog"}});
      ctx.hold_cursor = true;
      co_return Run{};
    }
    auto opened = attachments::decode_attachments_catalog(k.catalog_key.span(), k.gen.vault_id, *fetched);
    if (!opened) {
      stand_down("remote_refused", "the served attachment catalog does not open; nothing written or pushed");
      ctx.hold_cursor = true;
      co_return Run{};
    }
    attachments::AttachmentCatalog merged = merge_attachment_catalogs(local_catalog, *opened);
    Bytes out;
    if (merged == *opened) {
      out = std::move(*fetched);
    } else {
      auto sealed = attachments::seal_attachments_catalog(k.gen.version5, k.catalog_key.span(), k.gen.vault_id, merged);
      if (!sealed) co_return std::unexpected(SyncError::io());
      out = std::move(*sealed);
      result_.push_catalog = true;
    }
    auto written = co_await in.storage.write(path, std::move(out), WriteOptions::replace());
    if (!written) co_return std::unexpected(disk_failure(written.error()));
    // The server's nonce, not the one just sealed: until the push lands the
    // local copy stays unsynced.
    record_blob_synced(in.sync_state, id_hex, *remote);
    result_.catalog = std::move(merged);
  } else {
    record_listed_own_record(in.sync_state, id_hex, remote, local_nonce);
    const auto last_synced = recorded_content_nonce_hex(in.sync_state, id_hex);
    result_.push_catalog = local_catalog_needs_push(local_copy, local_nonce, last_synced, local_catalog.size());
    result_.catalog = std::move(local_catalog);
  }
  result_.ran = true;
  co_return Run{};
}

asio::awaitable<Run> AttachmentsPlane::blob_phase(PlaneContext& ctx) {
  CycleBodyInput& in = ctx.in;
  if (!ctx.pull) co_return Run{};
  const Path dir = attachment_blobs_dir(in.vault_root);
  std::set<BlobId> refused;
  for (const auto& m : ctx.pull->listed) {
    if (!m.attachment_id || attachment_blob_id(*m.attachment_id) != m.blob_id) continue;
    const AttachmentId& id = *m.attachment_id;
    auto entry = result_.catalog.find(attachments::attachment_id_hex(id));
    if (entry == result_.catalog.end()) continue;
    if (!entry->second.is_live()) {
      if (co_await in.storage.remove_file(blob_file(in.vault_root, id))) ++counts_.removed;
      index_.erase(m.blob_id);
      ctx.local_nonces.erase(m.blob_id);
      (void)co_await in.storage.remove_file(attachments::text_cache_path(in.vault_root, id));
      record_blob_synced(in.sync_state, lower_hex(m.blob_id), m);
      continue;
    }
    if (auto have = index_.find(m.blob_id); have != index_.end() && have->second.content_nonce == m.content_nonce) {
      record_blob_synced(in.sync_state, lower_hex(m.blob_id), m);
      continue;
    }
    auto got = download_attachment_blob(in.transport, in.token, id);
    if (!got) co_return std::unexpected(SyncError::pull(got.error()));
    if (!*got) {
      ctx.hold_cursor = true;  // not complete on the server yet
      continue;
    }
    Bytes& bytes = **got;
    if (attachment_blob_nonce(bytes) != m.content_nonce) {
      ctx.hold_cursor = true;  // not the bytes listed: a later cycle asks again
      continue;
    }
    const std::string& type = entry->second.content_type;
    auto opens = [&](ByteView b) {
      return attachments::decode_attachment_blob(b, id, attachments::text_bytes(type), in.note_keys.items_key.span(),
                                                 in.note_keys.items_key_id)
          .has_value();
    };
    if (!opens(bytes))
      if (auto resealed = reseal_from_retired_key(bytes, id, in); resealed && opens(*resealed)) {
        log_event(LogLevel::Info, kTarget,
                  {{"message", "a served attachment sealed under a retired items key is kept under the current one"},
                   {"stage", "attachment_blobs"},
                   {"event", "retired_key_resealed"},
                   {"attachment_id", attachments::attachment_id_hex(id)}});
        bytes = std::move(*resealed);
      }
    if (!opens(bytes)) {
      // The listed bytes, whole, and they do not open here (sealed under a
      // key this device never held, as one uploaded before a member's
      // removal is for a device added after it). The server never replaces
      // a complete blob, so asking again brings the same bytes: the cursor
      // moves on and the attachment stays unavailable on this device.
      log_event(LogLevel::Warn, kTarget,
                {{"message", "a served attachment does not open with this vault's keys; it stays unavailable here"},
                 {"stage", "attachment_blobs"},
                 {"event", "remote_refused"},
                 {"attachment_id", attachments::attachment_id_hex(id)}});
      refused.insert(m.blob_id);
      continue;
    }
    // A re-key of this vault's files (a member's removal here) may have
    // run since this cycle took its keys: a blob stored now would stay
    // under the retired key. The lock keeps a re-key from starting until
    // the blob is written, so it is re-keyed with the rest.
    notes::NoteWriteGuard rekey_lock = co_await notes::note_write_lock();
    if (co_await local_key_epoch(in.storage, in.vault_root) != epoch_at_scan_) {
      log_event(LogLevel::Warn, kTarget,
                {{"message", "the vault took a newer group-key epoch while this cycle ran; the attachment is fetched "
                             "again under the new keys"},
                 {"stage", "attachment_blobs"},
                 {"event", "epoch_moved_before_store"},
                 {"attachment_id", attachments::attachment_id_hex(id)}});
      ctx.hold_cursor = true;
      continue;
    }
    auto made = co_await in.storage.create_vault_dir(in.vault_root, dir);
    if (!made) co_return std::unexpected(disk_failure(made.error()));
    auto written = co_await in.storage.write(blob_file(in.vault_root, id), std::move(bytes), WriteOptions::replace());
    if (!written) co_return std::unexpected(disk_failure(written.error()));
    rekey_lock.release();
    LocalAttachmentBlob b = local_blob(id, m.content_nonce);
    index_[m.blob_id] = b;
    ctx.local_nonces[m.blob_id] = m.content_nonce;
    record_blob_synced(in.sync_state, lower_hex(m.blob_id), m);
    ++counts_.downloaded;
  }
  // A live row whose blob is not here and that this pull does not list: the
  // blob may have been listed before its row came (another batch of the same
  // import), with the cursor moving past it.
  std::set<BlobId> listed;
  for (const auto& m : ctx.pull->listed)
    if (m.attachment_id) listed.insert(m.blob_id);
  for (const auto& [key, row] : result_.catalog) {
    if (!row.is_live()) continue;
    auto id = attachments::parse_attachment_id_hex(key);
    if (!id) continue;
    const BlobId blob = attachment_blob_id(*id);
    if (refused.count(blob)) note_row_record_refused(ctx, blob);
    else if (!index_.count(blob)) note_row_without_record(ctx, blob, listed.count(blob) > 0);
  }
  co_return Run{};
}

asio::awaitable<Run> AttachmentsPlane::push_entries(PlaneContext& ctx, std::vector<PushBlob>& out) {
  if (!keys_ || !result_.ran) co_return Run{};
  CycleBodyInput& in = ctx.in;

  // Blobs the server has not seen, referenced by the push.
  bool epoch_moved = false;
  for (const auto& [blob_id, b] : index_) {
    const BlobSyncState* r = record_of(in.sync_state, blob_id);
    if (r && r->content_nonce_hex == lower_hex(b.content_nonce)) continue;
    if (r) {
      auto listed = listed_version(ctx.pull, blob_id);
      if (listed && *listed > r->version) continue;
    }
    auto bytes = co_await in.storage.read(blob_file(in.vault_root, b.attachment_id));
    if (!bytes) co_return std::unexpected(SyncError::io());
    // A blob the server already holds whole may be another seal of the same
    // content (re-imported here, or sealed by another device): the
    // reference must name the nonce of the bytes the server serves.
    auto served = with_rate_limit_retry<AttachmentProbe, PushError>(
        PushError::RateLimited, [&] { return head_attachment_blob(in.transport, in.token, b.attachment_id); });
    if (!served) co_return std::unexpected(SyncError::push(served.error()));
    ContentNonce nonce = b.content_nonce;
    if (*served && (*served)->complete) {
      auto adopted = co_await adopt_served_blob(ctx, b);
      if (!adopted) co_return std::unexpected(adopted.error());
      if (!*adopted) continue;  // not one this device can open: left for a later cycle
      nonce = **adopted;
    } else {
      if (new_blob_uploads_held()) continue;
      // The server never replaces a complete blob: one uploaded after
      // another device rotated the keys would stay sealed under the retired
      // key. The cycle's first look at the epoch may be long past by now.
      if (epoch_moved || (epoch_moved = co_await served_epoch_ahead(in))) continue;
      auto sent = upload_attachment_blob(in.transport, in.token, b.attachment_id, *bytes);
      if (!sent) co_return std::unexpected(SyncError::push(sent.error()));
    }
    ++counts_.uploaded;
    // A blob kept here against a deletion the server has reclaimed since
    // goes out as new.
    const uint64_t base = r && !left_out_of_whole_listing(ctx, blob_id) ? r->version : 0;
    out.push_back(entry_of(blob_id, base, nonce, Bytes(), false, b.attachment_id));
  }

  // Queued deletions: live again or still on disk are forgotten, the rest go
  // out. The disk is read now, under the catalog's lock, as a deletion keeps
  // it: one made since the blobs were listed has its line queued and its
  // file gone, and would read as still on disk by that listing.
  auto catalog_lock = co_await attachments::catalog_write_lock().lock();
  auto queue = co_await attachments::read_attachment_tombstone_queue(in.storage, in.vault_root);
  std::set<AttachmentId> dropped;
  for (const auto& t : queue) {
    auto entry = result_.catalog.find(attachments::attachment_id_hex(t.attachment_id));
    auto on_disk = co_await in.storage.exists(blob_file(in.vault_root, t.attachment_id));
    if (!on_disk) continue;  // neither forgotten nor sent: the next cycle looks again
    if ((entry != result_.catalog.end() && entry->second.is_live()) || *on_disk) {
      dropped.insert(t.attachment_id);
      continue;
    }
    // A blob this device never recorded may still be on the server: the
    // version this cycle's pull listed keeps the deletion from going stale.
    const BlobSyncState* r = record_of(in.sync_state, t.blob_id);
    if (r && left_out_of_whole_listing(ctx, t.blob_id)) {
      // Deleted on the server already, and reclaimed since.
      in.sync_state.blobs.erase(lower_hex(t.blob_id));
      dropped.insert(t.attachment_id);
      continue;
    }
    const uint64_t base = std::max(r ? r->version : 0, listed_version(ctx.pull, t.blob_id).value_or(0));
    out.push_back(entry_of(t.blob_id, base, t.content_nonce, Bytes(), true, t.attachment_id));
    pushed_tombstones_.insert(t.attachment_id);
    tombstone_blobs_[t.attachment_id] = t.blob_id;
  }
  (void)co_await attachments::drop_attachment_tombstones(in.storage, in.vault_root, std::move(dropped));

  if (result_.push_catalog) {
    auto bytes = co_await in.storage.read(attachments_catalog_path(in.vault_root));
    if (bytes)
      if (auto nonce = attachments_catalog_nonce(*bytes)) {
        const BlobSyncState* r = record_of(in.sync_state, keys_->catalog_id);
        out.push_back(entry_of(keys_->catalog_id, r ? r->version : 0, *nonce, std::move(*bytes), false, std::nullopt));
      }
  }
  share_index(ctx);
  co_return Run{};
}

void AttachmentsPlane::share_index(PlaneContext& ctx) const {
  ctx.attachment_blobs.clear();
  for (const auto& [id, b] : index_) ctx.attachment_blobs[id] = b.content_nonce;
}

asio::awaitable<Result<std::optional<ContentNonce>, SyncError>> AttachmentsPlane::adopt_served_blob(
    PlaneContext& ctx, const LocalAttachmentBlob& local) {
  using Out = Result<std::optional<ContentNonce>, SyncError>;
  CycleBodyInput& in = ctx.in;
  auto head = fetch_attachment_prefix(in.transport, in.token, local.attachment_id, 136);
  if (!head) co_return std::unexpected(SyncError::pull(head.error()));
  if (!*head) co_return Out(std::nullopt);
  auto nonce = attachment_blob_nonce(**head);
  if (!nonce) co_return Out(std::nullopt);
  if (*nonce == local.content_nonce) co_return Out(*nonce);
  // Another seal: take the server's bytes in place of this device's copy.
  auto entry = result_.catalog.find(attachments::attachment_id_hex(local.attachment_id));
  if (entry == result_.catalog.end()) co_return Out(std::nullopt);
  auto got = download_attachment_blob(in.transport, in.token, local.attachment_id);
  if (!got) co_return std::unexpected(SyncError::pull(got.error()));
  if (!*got || attachment_blob_nonce(**got) != *nonce) co_return Out(std::nullopt);
  const std::string& type = entry->second.content_type;
  if (!attachments::decode_attachment_blob(**got, local.attachment_id, attachments::text_bytes(type),
                                           in.note_keys.items_key.span(), in.note_keys.items_key_id))
    co_return Out(std::nullopt);
  auto written = co_await in.storage.write(blob_file(in.vault_root, local.attachment_id), std::move(**got),
                                          WriteOptions::replace());
  if (!written) co_return std::unexpected(disk_failure(written.error()));
  index_[local.blob_id].content_nonce = *nonce;
  ctx.local_nonces[local.blob_id] = *nonce;
  co_return Out(*nonce);
}

asio::awaitable<void> AttachmentsPlane::settle(PlaneContext& ctx) {
  // A deletion the push held back as stale stays queued.
  std::erase_if(pushed_tombstones_, [&](const AttachmentId& a) {
    auto blob = tombstone_blobs_.find(a);
    return blob != tombstone_blobs_.end() && ctx.held_back.count(blob->second) > 0;
  });
  if (!pushed_tombstones_.empty())
    (void)co_await attachments::drop_attachment_tombstones(ctx.in.storage, ctx.in.vault_root, pushed_tombstones_);
  if (counts_.downloaded || counts_.removed || counts_.uploaded)
    log_event(LogLevel::Info, kTarget,
              {{"message", "attachments synchronised"}, {"stage", "attachment_blobs"},
               {"downloaded", std::to_string(counts_.downloaded)}, {"removed", std::to_string(counts_.removed)},
               {"uploaded", std::to_string(counts_.uploaded)}});
}

}  // namespace zuvo::sync
