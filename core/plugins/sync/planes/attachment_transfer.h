// Attachment blobs on the sync server, outside the push and pull records:
// a HEAD probe of how much the server holds, a resumable upload in chunks of
// at most 4 MiB, and ranged downloads, each under "/attachments/<64 hex>".
// Every call blocks its thread; cycles run them on their worker.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/plugins/sync/state/engine.h"

namespace zuvo::sync {

inline constexpr uint64_t kAttachmentChunk = 4194304;
inline constexpr int kUploadConflictProbes = 3;
// 200 answers in a row that do not move the offset forward.
inline constexpr int kUploadStalledAnswers = 3;
inline constexpr int kDownloadAttempts = 6;

// What the server holds of one blob: none, or a prefix (all of it when
// `complete`).
struct AttachmentHeld {
  uint64_t uploaded_length = 0;
  bool complete = false;
  bool operator==(const AttachmentHeld&) const = default;
};
using AttachmentProbe = std::optional<AttachmentHeld>;

// "/attachments/" and the id as 64 lowercase hex digits.
std::string attachment_blob_path(const AttachmentId& id);

// An optional "+" and at least one decimal digit, within 64 bits.
std::optional<uint64_t> parse_uploaded_length(std::string_view text);

Result<AttachmentProbe, PushError> head_attachment_blob(SyncTransport& t, std::string_view token,
                                                        const AttachmentId& id);
// Uploads the whole blob from what the probe finds held. The bytes are sent
// from the caller's buffer, chunk by chunk.
Result<void, PushError> put_attachment_chunk(SyncTransport& t, std::string_view token, const AttachmentId& id,
                                             ByteView blob);
// Up to seven whole uploads, only RateLimited retried (kRetryPauses).
Result<void, PushError> upload_attachment_blob(SyncTransport& t, std::string_view token, const AttachmentId& id,
                                               ByteView blob);

// One ranged download: probe, then 4 MiB ranges appended to `received`
// from its length on, while it is shorter than the blob (a whole-body 200
// replaces it). Answers false when the server holds no complete blob. A 200
// must carry the whole blob and a 206 no more than the range asked for,
// from where it was asked. On a failure `received` keeps what came.
Result<bool, FetchError> fetch_attachment_range(SyncTransport& t, std::string_view token, const AttachmentId& id,
                                                Bytes& received);
// The first `n` bytes of a complete blob (fewer when it is shorter), by one
// ranged GET; none when the server holds no complete blob.
Result<std::optional<Bytes>, FetchError> fetch_attachment_prefix(SyncTransport& t, std::string_view token,
                                                                 const AttachmentId& id, size_t n);
// Up to six attempts, resuming from the bytes received; transport failures
// and RateLimited are retried after 250 ms doubling to 2 s. None: the
// server holds no complete blob.
Result<std::optional<Bytes>, FetchError> download_attachment_blob(SyncTransport& t, std::string_view token,
                                                                 const AttachmentId& id);

}  // namespace zuvo::sync
