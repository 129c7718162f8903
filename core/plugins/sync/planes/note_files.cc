// Deletion queue, conflict copies and quarantine of notes.
#include "core/plugins/sync/planes/note_files.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>

#include "core/co_try.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/sync/planes/note_merge.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/sync/state/queue_files.h"
#include "protocol/hex.h"
#include "core/utc_stamp.h"
#include "protocol/secure.h"
#include "protocol/utf8.h"

namespace zuvo::sync {
namespace {

// Keeps the files a sync cycle needs beside the notes, and handles notes that are being deleted,
// conflict or leave the vault. The deletion queue is decoded into a sorted set, changed through a
// callback in rewrite_queue and encoded again, so adding and dropping ids share one path. Two
// pairs of calls straddle a deletion: the first of each reads the note while its file still
// exists, and its result is handed to the second once the file is gone. Whatever writes or moves a
// note file here first takes the note write lock and holds it until it returns.
std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The set supplies both order and uniqueness, so equal queues encode to equal bytes. There is no
// newline after the last id, and an empty set becomes zero bytes, which decode back to an empty
// set.
Bytes join_sorted(const std::set<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) {
    if (!text.empty()) text += '\n';
    text += id;
  }
  return Bytes(text.begin(), text.end());
}

// Lenient: each line trimmed, empty ones dropped; none unless UTF-8.
std::optional<std::set<std::string>> decode_note_tombstones(ByteView bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // One bad byte rejects the whole queue, not just its line, so a damaged file is not mistaken for
  // a shorter list.
  if (!is_valid_utf8(text)) return std::nullopt;
  std::set<std::string> out;
  size_t a = 0;
  // The bound includes text.size() so that the piece after the last newline is visited too; when
  // empty it is dropped below. For " a1 \r\n\nb2" the pieces trim to "a1", "" and "b2", giving
  // {a1, b2}.
  while (a <= text.size()) {
    size_t b = text.find('\n', a);
    if (b == std::string_view::npos) b = text.size();
    std::string piece = trim(text.substr(a, b - a));
    if (!piece.empty()) out.insert(std::move(piece));
    a = b + 1;
  }
  return out;
}

using Ids = std::set<std::string>;

// Rewrites the queue through `change` under the vault's queue lock; an
// unreadable queue is left alone.
asio::awaitable<IoResult<void>> rewrite_queue(VaultIo& io, Path root, std::function<void(Ids&)> change) {
  std::function<std::optional<Ids>(ByteView)> decode = decode_note_tombstones;
  // Comparing with a copy taken beforehand tells a real change from a no-op, such as adding an id
  // already queued or dropping one that is not there.
  std::function<bool(Ids&)> apply = [&change](Ids& ids) {
    Ids before = ids;
    change(ids);
    return ids != before;
  };
  std::function<Bytes(const Ids&)> encode = join_sorted;
  Path file = pending_tombstones_path(root);
  auto updated = co_await update_queue_file<Ids>(io, root, file, decode, apply, encode);
  if (!updated) {
    // The error holds one of several kinds; an I/O failure is passed on as it is, and the rest are
    // folded into Other because this signature can carry nothing else.
    if (const auto* k = std::get_if<IoFailureKind>(&updated.error())) co_return std::unexpected(*k);
    co_return std::unexpected(IoFailureKind::Other);
  }
  co_return IoResult<void>{};
}

}  // namespace

asio::awaitable<std::optional<std::set<std::string>>> read_note_tombstones(VaultIo& io, Path root) {
  std::function<std::optional<Ids>(ByteView)> decode = decode_note_tombstones;
  auto read = co_await read_queue_file<Ids>(io, pending_tombstones_path(root), decode);
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

// The changes are named before the co_await: GCC 12 destroys a function
// object converted inside a co_await expression twice.
asio::awaitable<IoResult<void>> add_note_tombstone(VaultIo& io, Path root, std::string id_hex) {
  // Capturing by reference holds because id_hex is a by-value parameter, kept in this coroutine's
  // frame until the awaited rewrite has finished.
  std::function<void(Ids&)> add = [&](Ids& s) { s.insert(id_hex); };
  co_return co_await rewrite_queue(io, root, std::move(add));
}

asio::awaitable<IoResult<void>> drop_note_tombstones(VaultIo& io, Path root, std::vector<std::string> ids) {
  // With nothing to drop, the queue is neither locked nor read.
  if (ids.empty()) co_return IoResult<void>{};
  std::function<void(Ids&)> drop = [&](Ids& s) {
    for (const auto& id : ids) s.erase(id);
  };
  co_return co_await rewrite_queue(io, root, std::move(drop));
}

asio::awaitable<std::optional<Bytes>> note_unpushed_since_rekey(VaultIo& io, Path root, Path notes_dir,
                                                                notes::NoteId id) {
  auto state = co_await load_sync_state(io, root);
  if (!state) co_return std::nullopt;
  const SyncState& held = *state;
  auto r = held.blobs.find(hex_lower(id));
  // An empty content nonce is the sign of a note sealed again and not pushed since; a note without
  // a record, or with a nonce, yields nothing.
  if (r == held.blobs.end() || !r->second.content_nonce_hex.empty()) co_return std::nullopt;
  auto bytes = co_await io.read(notes::note_path(notes_dir, id));
  if (!bytes) co_return std::nullopt;
  co_return std::move(*bytes);
}

asio::awaitable<IoResult<bool>> keep_note_marked_deleted(VaultIo& io, Path notes_dir, notes::NoteId id, Bytes sealed,
                                                         notes::NoteKeys keys, std::array<uint8_t, 16> actor) {
  if (!notes::has_nc05_magic(sealed)) co_return false;
  // Taken before the existence check and held through the write, so no other holder of this lock
  // can bring the note back in between and have it overwritten.
  notes::NoteWriteGuard lock = co_await notes::note_write_lock();
  const Path file = notes::note_path(notes_dir, id);
  auto present = co_await io.exists(file);
  if (!present) co_return std::unexpected(present.error());
  if (*present) co_return false;
  // Decoding comes even before the check for an existing mark, so bytes the keys do not open are
  // never written back.
  auto plain = notes::decode_note_text(sealed, id, keys.items_key.span(), keys.items_key_id);
  if (!plain) co_return false;
  std::string text(reinterpret_cast<const char*>(plain->view().data()), plain->view().size());
  std::optional<Bytes> marked;
  if (!notes::note_deleted_at(text)) {
    auto patched = notes::patch_frontmatter_field(text, "deleted", utc_stamp_now());
    if (patched.text) {
      // The mark goes in as an edit of the sealed document under `actor`, stamped in milliseconds;
      // the cast precedes the multiplication so that it is done in 64 bits.
      auto r = notes::update_nc05_text(sealed, id, keys, *patched.text, actor,
                                       static_cast<int64_t>(std::time(nullptr)) * 1000);
      if (r) marked = std::move(*r);
      secure_wipe(patched.text->data(), patched.text->size());
    }
  } else {
    // Already marked deleted: the sealed bytes go back unchanged, keeping the earlier deletion
    // time.
    marked = std::move(sealed);
  }
  secure_wipe(text.data(), text.size());
  // Reached empty when the frontmatter could not be patched or the edit could not be sealed; the
  // file is then not written.
  if (!marked) co_return false;
  auto written = co_await notes::atomic_write(io, file, notes_dir, std::move(*marked), "keep_marked_deleted");
  if (!written) co_return std::unexpected(written.error().kind);
  co_return true;
}

asio::awaitable<std::optional<std::vector<std::string>>> note_changes_before_deletion(VaultIo& io, Path notes_dir,
                                                                                      notes::NoteId id,
                                                                                      notes::NoteKeys keys) {
  auto bytes = co_await io.read(notes::note_path(notes_dir, id));
  if (!bytes || !notes::has_nc05_magic(*bytes)) co_return std::nullopt;
  co_return note_change_hashes(*bytes, keys, id);
}

asio::awaitable<Result<void, SyncStateError>> record_deletion_changes(VaultIo& io, Path root, notes::NoteId id,
                                                                      std::vector<std::string> changes) {
  const std::string key = hex_lower(id);
  std::function<bool(SyncState&)> change = [&](SyncState& s) {
    const BlobMap& held = s.blobs;
    auto r = held.find(key);
    // Equality here depends on order, which works because note_change_hashes returns its hashes
    // sorted. Returning false reports that the state was not changed.
    if (r == held.end() || r->second.doc_heads_hex == changes) return false;
    // Edits a copy of the whole record, so its other fields survive the replacement.
    BlobSyncState next = r->second;
    next.doc_heads_hex = changes;
    s.blobs.insert_or_assign(key, std::move(next));
    return true;
  };
  auto updated = co_await update_sync_state(io, root, std::move(change));
  if (!updated) co_return std::unexpected(updated.error());
  co_return Result<void, SyncStateError>{};
}

asio::awaitable<std::set<std::string>> list_pending_conflicts(VaultIo& io, Path root) {
  std::set<std::string> out;
  auto entries = co_await io.list_dir(conflicts_dir(root));
  // A directory that cannot be listed gives the same answer as one without conflicts.
  if (!entries) co_return out;
  for (const auto& e : *entries) {
    if (e.is_dir || !e.name.ends_with(kNoteFileSuffix)) continue;
    std::string stem = e.name.substr(0, e.name.size() - kNoteFileSuffix.size());
    // The stem must have the form write_conflict_copy gives it, so files with other names are
    // passed over.
    if (stem.size() == 32 && is_lower_hex(stem)) out.insert(stem);
  }
  co_return out;
}

asio::awaitable<void> write_conflict_copy(VaultIo& io, Path root, const notes::NoteId& id, Bytes server_bytes,
                                          uint64_t version, std::string nonce_hex) {
  Path dir = conflicts_dir(root);
  if (!co_await io.create_vault_dir(root, dir)) co_return;
  std::string stem = hex_lower(id);
  // The copy goes first and replaces an earlier one for the same note; if it fails, no ".meta" is
  // written to describe it.
  if (!co_await io.write(dir / (stem + std::string(kNoteFileSuffix)), std::move(server_bytes), WriteOptions::replace()))
    co_return;
  // Version 7 with nonce "ab12" is stored as "7\nab12".
  std::string meta = std::to_string(version) + "\n" + nonce_hex;
  (void)co_await io.write(dir / (stem + ".meta"), Bytes(meta.begin(), meta.end()), WriteOptions::replace());
}

asio::awaitable<IoResult<QuarantineMove>> quarantine_incoming_note(VaultIo& io, Path root, Path notes_dir,
                                                                   notes::NoteId id,
                                                                   std::optional<notes::NoteNonceState> expected) {
  auto guard = co_await notes::note_write_lock();
  Path note = notes::note_path(notes_dir, id);
  auto there = co_await io.exists(note);
  if (!there || !*there) co_return QuarantineMove::Absent;
  Path dir = quarantine_dir(root);
  CO_TRY_VOID(co_await io.create_vault_dir(root, dir));
  const std::string uuid = notes::note_id_text(id);
  Path target = dir / (uuid + std::string(kNoteFileSuffix));
  // Looks for a free name: <uuid> first, then <uuid>-1, <uuid>-2 and so on. If the first two are
  // taken, the third pass finds <uuid>-2 free and stops.
  for (int n = 1;; ++n) {
    auto taken = co_await io.exists(target);
    // An unanswered question must not lead to writing over a kept copy.
    if (!taken) co_return std::unexpected(taken.error());
    if (!*taken) break;
    target = dir / (uuid + "-" + std::to_string(n) + std::string(kNoteFileSuffix));
  }
  auto fetched = co_await io.read(note);
  auto bytes = CO_TRY(std::move(fetched));
  // The nonce is checked on the very bytes written below, not on a separate read, so what is
  // quarantined is what was compared. Without `expected` any content is moved.
  if (expected && notes::read_note_nonce_header(bytes) != expected) co_return QuarantineMove::Changed;
  // Copy first, remove after: a failure between the two leaves the note in both places rather than
  // in neither.
  CO_TRY_VOID(co_await io.write(target, bytes, WriteOptions::create_new()));
  CO_TRY_VOID(co_await io.remove_file(note));
  co_return QuarantineMove::Moved;
}

}  // namespace zuvo::sync
