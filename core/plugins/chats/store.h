// The chat store's records: the sealed catalog "vault.chats" (one row a
// conversation, keyed by the id as 32 lowercase hex digits), one sealed
// conversation blob a conversation under "chats/", and the one lock every
// writer of the store takes (the sync cycle's chats plane included). Its
// deletion queue "pending-chats-tombstones" is read leniently
// (person_ai/tombstone_queue.h). The commands are commands.h.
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
#include "core/plugins/person_ai/record_store.h"
#include "core/singleton_quiesce.h"
#include "core/vault_io.h"
#include "protocol/aead.h"

namespace zuvo::chats {

using ConversationId = std::array<uint8_t, 16>;

struct ConversationEntry {
  std::string title;
  std::optional<std::string> folder;
  std::optional<std::string> note_id;
  uint64_t version = 0;
  uint64_t created_at = 0;
  std::optional<uint64_t> deleted_at;  // set: a tombstone
  uint64_t updated_at = 0;
  bool operator==(const ConversationEntry&) const = default;
};

// Keys in ascending byte order.
using ChatsCatalog = std::map<std::string, ConversationEntry>;

using person_ai::CatalogUnreadable;

// Whitespace allowed, members in any order (a later duplicate row wins),
// unknown entry keys ignored, a key repeated inside an entry refused, an
// entry also as an array of its values (7, or 6 without "version").
Result<ChatsCatalog, CatalogUnreadable> parse_chats_catalog(std::string_view json);
// Compact, rows in key order, optional members only when present, "version"
// only when not 0.
std::string serialize_chats_catalog(const ChatsCatalog& catalog);

inline constexpr uint64_t kConversationCap = 16777216;

// The "text" of the first element of "turns", carriage returns and line
// feeds left out, cut after 48 characters; empty when there is none.
std::string derive_conversation_title(std::string_view payload);
// A JSON object with a member "turns" (of any value).
bool check_turn_payload(std::string_view payload);
// The row under exactly `id_hex` when it is not a tombstone.
const ConversationEntry* find_live_entry(const ChatsCatalog& catalog, std::string_view id_hex);

// The catalog "vault.chats" from the first stored copy that opens and
// parses; empty when there is none.
using person_ai::CatalogLoadError;
using person_ai::CatalogLoadFailure;
asio::awaitable<Result<ChatsCatalog, CatalogLoadFailure>> load_chats_store(const person_ai::RecordStore& store);

Result<Bytes, BlobOpenError> seal_conversation_blob(bool x5_generation, KeyView chats_key, Id16View vault_id,
                                                    Id16View conversation_id, ByteView plaintext);
Result<SecretBytes, BlobOpenError> open_conversation_blob(bool x5_generation, KeyView chats_key, Id16View vault_id,
                                                          Id16View conversation_id, ByteView blob);

Path chat_blob_path(const Path& vault_root, std::string_view id_hex);
Path chats_catalog_path(const Path& vault_root);

AsyncMutex& chats_store_lock();

}  // namespace zuvo::chats
