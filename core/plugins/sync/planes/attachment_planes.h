// The attachments of a sync cycle: the catalog plane ("vault.attachments",
// one sealed blob under the catalog id, merged with the server's copy), the
// blob phase (downloads and removals decided by the merged catalog), and on
// the push side the blob uploads, the queued deletions and the catalog.
//
// A local or served catalog that exists but does not open stands the whole
// plane down for the cycle: nothing is written, pushed or removed.
//
// The shell registers it after the agent's planes (CyclePlanes in
// sync_cycle_runtime.cc). The catalog merge is attachment_merge.h, the
// server transfers attachment_transfer.h; the deletion queue is the
// attachments plug-in's core/plugins/attachments/tombstone_queue.h, under
// the queue lock of core/vault_queue_lock.h.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "core/plugins/attachments/catalog.h"
#include "core/plugins/sync/planes/orchestrator.h"

namespace zuvo::sync {

struct LocalAttachmentBlob {
  AttachmentId attachment_id{};
  BlobId blob_id{};
  ContentNonce content_nonce{};
};

struct CatalogPhaseResult {
  bool ran = false;
  attachments::AttachmentCatalog catalog;
  bool push_catalog = false;
};

struct AttachmentCounts {
  uint64_t downloaded = 0;
  uint64_t removed = 0;
  uint64_t uploaded = 0;
};

// Blob id of an attachment: the first 16 bytes of its id.
BlobId attachment_blob_id(const AttachmentId& id);

// The push decision of a catalog the cycle did not fetch.
bool local_catalog_needs_push(bool local_copy, const std::optional<ContentNonce>& local_nonce,
                              const std::optional<std::string>& last_synced_hex, size_t local_entries);

// Held while this device is about to change the vault's keys (a member's
// removal): the server never replaces a complete blob, so one it takes now
// stays sealed for good under the key the removal retires, which a device
// that never held that key (added later, or one rotation behind another)
// cannot open. New blobs wait for the first cycle after the re-key.
class NewBlobUploadHold {
 public:
  NewBlobUploadHold();
  ~NewBlobUploadHold();
  NewBlobUploadHold(const NewBlobUploadHold&) = delete;
  NewBlobUploadHold& operator=(const NewBlobUploadHold&) = delete;
};
bool new_blob_uploads_held();

class AttachmentsPlane final : public CyclePlane {
 public:
  std::string_view name() const override { return "attachments"; }
  asio::awaitable<void> scan(PlaneContext& ctx) override;
  asio::awaitable<Result<void, SyncError>> apply(PlaneContext& ctx) override;
  asio::awaitable<Result<void, SyncError>> push_entries(PlaneContext& ctx, std::vector<PushBlob>& out) override;
  asio::awaitable<void> settle(PlaneContext& ctx) override;

  const CatalogPhaseResult& catalog_phase() const { return result_; }
  const AttachmentCounts& counts() const { return counts_; }

 private:
  struct Keys {
    Key32 catalog_key;
    attachments::CatalogGen gen;
    BlobId catalog_id{};
  };
  asio::awaitable<Result<void, SyncError>> catalog_plane(PlaneContext& ctx);
  asio::awaitable<Result<void, SyncError>> blob_phase(PlaneContext& ctx);
  // The nonce of the server's whole copy once this device holds it, or none.
  asio::awaitable<Result<std::optional<ContentNonce>, SyncError>> adopt_served_blob(PlaneContext& ctx,
                                                                                    const LocalAttachmentBlob& local);

  // Hands the index to the cycle, for the head's manifest.
  void share_index(PlaneContext& ctx) const;

  std::optional<Keys> keys_;
  std::optional<uint64_t> epoch_at_scan_;  // the vault's group-key epoch as this cycle began
  std::map<BlobId, LocalAttachmentBlob> index_;
  CatalogPhaseResult result_;
  AttachmentCounts counts_;
  std::set<AttachmentId> pushed_tombstones_;
  std::map<AttachmentId, BlobId> tombstone_blobs_;  // the blob each pushed deletion names
};

}  // namespace zuvo::sync
