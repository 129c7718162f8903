// "pending-attachment-tombstones": attachments deleted here whose server
// blobs the next sync cycle deletes. One line an attachment,
//
//   <blob id: 32 hex> <attachment id: 64 hex> <content nonce: 48 hex>
//
// lower-case, lines sorted and joined by line feeds without a final one.
// Read leniently: CRLF is taken, fields split at any white space, further
// fields ignored, a line that is not three exact fields skipped. Every
// read-modify-write holds the vault's queue lock; a file that exists but
// does not read (or is not UTF-8) is refused, never rewritten from empty.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "core/plugins/attachments/blob.h"
#include "core/vault_io.h"

namespace zuvo::attachments {

inline constexpr std::string_view kTombstoneQueueFileName = "pending-attachment-tombstones";

struct AttachmentTombstone {
  std::array<uint8_t, 16> blob_id{};
  AttachmentId attachment_id{};
  std::array<uint8_t, 24> content_nonce{};
  bool operator==(const AttachmentTombstone&) const = default;
};

Path tombstone_queue_path(const Path& vault_root);

// The lines that parse, in file order.
std::vector<AttachmentTombstone> parse_tombstone_queue(std::string_view text);
// Written form: sorted lines, no final line feed.
std::string render_tombstone_queue(const std::vector<AttachmentTombstone>& entries);

// Queues the attachment unless a line already names it (then nothing is
// written). Fails on the random source, the read of an existing file that
// does not read or decode, and the write.
asio::awaitable<Result<void, IoFailureKind>> record_attachment_tombstones(VaultIo& io, Path root, AttachmentId id);

// The queue in file order; a missing, unreadable or undecodable file is
// empty. Never fails.
asio::awaitable<std::vector<AttachmentTombstone>> read_attachment_tombstone_queue(VaultIo& io, Path root);

// Removes the lines of these attachments. Empty set: nothing is touched. A
// file that exists but does not read or decode is left as it is (failure).
asio::awaitable<Result<void, IoFailureKind>> drop_attachment_tombstones(VaultIo& io, Path root,
                                                                        std::set<AttachmentId> ids);

}  // namespace zuvo::attachments
