// The deletion queue beside a record store: one line a deleted record,
// "<32 hex id> <48 hex marker>", which the sync cycle sends as the record's
// tombstone and then drops. The file and how strictly it is read are the
// store's (`RecordStoreKind::tombstone_file`, `tombstone_reading`):
//
//   Lenient (chats):  a line that does not parse is skipped (and dropped on
//                     the next rewrite); the words are split at ASCII white
//                     space; for the sync cycle a file that does not read or
//                     is not UTF-8 is an empty queue.
//   Strict (memory):  one malformed line, a blank one included, makes the
//                     whole file Other; a carriage return before a line feed
//                     and a missing final line feed read; the words are
//                     split at Unicode white space.
//
// Every rewrite sorts the lines and ends each with a line feed (no line: an
// empty file). A file that exists and does not read is never rewritten.
//
//   co_await queue_tombstone(kChatsRecords, io, root, id);
//   auto queued = co_await load_tombstone_queue(kChatsRecords, io, root);
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/plugins/person_ai/record_store.h"
#include "core/vault_io.h"

namespace zuvo::person_ai {

using RecordId = std::array<uint8_t, 16>;

struct RecordTombstone {
  RecordId id{};
  std::array<uint8_t, 24> marker{};  // the tombstone's content nonce
};

Path tombstone_queue_path(const RecordStoreKind& kind, const Path& vault_root);
// "<32 hex id> <48 hex marker>", lowercase.
std::string format_tombstone_entry(std::span<const uint8_t, 16> id, std::span<const uint8_t, 24> marker);

// A missing file is an empty queue. Strict: a failed read as the storage
// reported it, bytes that are not UTF-8 or a malformed line Other; Lenient
// never fails.
asio::awaitable<IoResult<std::vector<RecordTombstone>>> load_tombstone_queue(const RecordStoreKind& kind, VaultIo& io,
                                                                             Path vault_root);
// Queues one deletion with a fresh random marker unless the id is queued
// already. A file that does not read, is not UTF-8 or (Strict) holds a
// malformed line is left alone and answers the failure; so is the file when
// the random source fails (Other).
asio::awaitable<IoResult<void>> queue_tombstone(const RecordStoreKind& kind, VaultIo& io, Path vault_root, RecordId id);
// Drops the listed ids and rewrites the file. An empty list touches nothing;
// a file that does not read as a queue is left alone (as for queuing).
asio::awaitable<IoResult<void>> remove_tombstones(const RecordStoreKind& kind, VaultIo& io, Path vault_root,
                                                  std::vector<RecordId> ids);

}  // namespace zuvo::person_ai
