// The agent memory store's records: the sealed catalog "vault.agent-memory"
// (one row an entry, keyed by the entry id as 32 lowercase hex digits), one
// sealed entry a file under "memories/", the deletion queue
// "pending-memory-tombstones", and the memory write lock that every writer
// of the store (the sync cycle's memory and personality planes included)
// holds for its read-modify-write. The personality document is
// personality.h. No commands here: they come with the agent's own feature.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/singleton_quiesce.h"
#include "core/vault_io.h"
#include "protocol/aead.h"

namespace zuvo::agent_memory {

using EntryId = std::array<uint8_t, 16>;

struct MemoryEntryRow {
  uint64_t created_at = 0;
  std::optional<uint64_t> deleted_at;  // set: a tombstone
  uint64_t updated_at = 0;
  uint64_t version = 0;
  bool quarantined = false;
  std::optional<std::string> origin;
  bool operator==(const MemoryEntryRow&) const = default;
};

using MemoryCatalog = std::map<std::string, MemoryEntryRow>;

struct CatalogUnreadable {
  std::string message;
};

// Rows need "created_at" and "updated_at"; a repeated member is refused,
// unknown members are ignored, only white space may follow the object.
Result<MemoryCatalog, CatalogUnreadable> parse_memory_catalog(std::string_view json);
// Compact, keys in order; "deleted_at" and "origin" when set, "version" when
// not 0, "quarantined" when true.
std::string serialize_memory_catalog(const MemoryCatalog& catalog);

inline constexpr uint64_t kMemoryEntryCap = 262144;

Result<Bytes, BlobOpenError> seal_agent_memory_blob(bool format_flag, KeyView entry_key, Id16View vault_id,
                                                    Id16View entry_id, ByteView plaintext);
Result<SecretBytes, BlobOpenError> open_agent_memory_blob(bool format_flag, KeyView entry_key, Id16View vault_id,
                                                          Id16View entry_id, ByteView blob);

Path memory_entry_path(const Path& vault_root, std::string_view name);
Path memory_tombstones_path(const Path& vault_root);

AsyncMutex& memory_write_lock();

// ---- the deletion queue

struct MemoryTombstone {
  EntryId id{};
  std::array<uint8_t, 24> content_nonce{};
};

// A missing file is an empty queue; one malformed line (a blank one
// included) or bytes that are not UTF-8 make the whole file Other.
asio::awaitable<IoResult<std::vector<MemoryTombstone>>> load_memory_tombstone_queue(VaultIo& io, Path vault_root);
// Adds the id with a fresh random nonce unless it is queued already.
asio::awaitable<IoResult<void>> queue_memory_tombstones(VaultIo& io, Path vault_root, EntryId id);
// An empty list touches nothing; otherwise the kept lines are written back
// (sorted, each ended by a line feed; none: an empty file).
asio::awaitable<IoResult<void>> remove_memory_tombstones(VaultIo& io, Path vault_root, std::vector<EntryId> ids);

}  // namespace zuvo::agent_memory
