// The agent memory store's records: the sealed catalog "vault.agent-memory"
// (one row an entry, keyed by the entry id as 32 lowercase hex digits), one
// sealed entry a file under "memories/", and the memory write lock that
// every writer of the store (the sync cycle's memory and personality planes
// included) holds for its read-modify-write. Its deletion queue
// "pending-memory-tombstones" is read strictly (person_ai/tombstone_queue.h).
// The personality document is personality.h; the commands are commands.h.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/person_ai/catalog_json.h"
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

using person_ai::CatalogUnreadable;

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

AsyncMutex& memory_write_lock();

}  // namespace zuvo::agent_memory
