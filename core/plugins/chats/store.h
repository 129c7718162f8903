// The chat store's records: the sealed catalog "vault.chats" (one row a
// conversation, keyed by the id as 32 lowercase hex digits), one sealed
// conversation blob a conversation under "chats/", the deletion queue
// "pending-chats-tombstones", and the one lock every writer of the store
// takes (the sync cycle's chats plane included). The commands are
// commands.h.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct CatalogUnreadable {
  std::string message;
};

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
Path chat_tombstone_queue_path(const Path& vault_root);

AsyncMutex& chats_store_lock();

// ---- the deletion queue (its line format is shared with agent memory)

struct ChatTombstone {
  ConversationId conversation_id{};
  std::array<uint8_t, 24> marker{};
};

// "<32 hex id> <48 hex marker>"
std::string format_tombstone_entry(std::span<const uint8_t, 16> id, std::span<const uint8_t, 24> marker);
std::string hex_encode_24(std::span<const uint8_t, 24> bytes);
// Exactly 48 lowercase hex digits.
std::optional<std::array<uint8_t, 24>> parse_hex24(std::string_view text);

// Never fails: a missing, unreadable or non-UTF-8 file is an empty queue;
// malformed lines are skipped.
asio::awaitable<std::vector<ChatTombstone>> load_chat_tombstone_queue(VaultIo& io, Path vault_root);
// Queues one deletion with a fresh random marker unless the id is queued
// already. A file that exists but does not read or is not UTF-8 is left
// alone (rewriting it would drop what it holds); so is the file when the
// random source fails. Lines that do not parse are dropped on rewrite.
asio::awaitable<void> queue_chat_tombstone(VaultIo& io, Path vault_root, ConversationId id);
// Drops the listed ids and rewrites the file (sorted lines, each ended by a
// line feed). An empty list touches nothing; a file that exists but cannot
// be read is left alone rather than rewritten from nothing.
asio::awaitable<IoResult<void>> remove_chat_tombstones(VaultIo& io, Path vault_root,
                                                       std::vector<ConversationId> ids);

}  // namespace zuvo::chats
