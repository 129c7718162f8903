// Commits several note files as one unit through staged records and a journal.
#include "core/co_try.h"
#include "core/note_txn.h"

#include <optional>

namespace zuvo {

// Appends to the file name instead of adding a path element, so "<id>.zuv" becomes "<id>.zuv.tmp"
// in the same folder, where the replay's listing finds it.
Path staged_note_path(const Path& final_path) {
  Path p = final_path;
  p += std::string(kStagedSuffix);
  return p;
}

namespace {
// A 36-character stem and the 8 characters ".zuv.tmp", 44 in all. The replay relies on this
// length: the first 40 characters are the name of the note file.
bool staged_note_name(std::string_view name) {
  return name.size() == 36 + 8 && name.substr(36) == ".zuv.tmp";
}
bool note_file_name(std::string_view name) { return name.size() == 36 + 4 && name.substr(36) == ".zuv"; }
// A temporary of a write of a note file or of a staged file.
bool note_write_temporary(std::string_view name) {
  auto target = atomic_tmp_target(name);
  return target && (note_file_name(*target) || staged_note_name(*target));
}
// A record has a 140-byte header whose last four bytes hold the length of the rest, high byte
// first. With 00 00 01 00 there the rest is 256 bytes, so only a file of exactly 396 bytes passes;
// a shorter or longer one does not. The sum is made in 64 bits so that a huge length cannot wrap
// around.
bool complete_record(ByteView b) {
  if (b.size() < 140) return false;
  const uint32_t len = (uint32_t{b[136]} << 24) | (uint32_t{b[137]} << 16) | (uint32_t{b[138]} << 8) | b[139];
  return b.size() == 140 + uint64_t{len};
}

}  // namespace

asio::awaitable<Result<void, IoFailureKind>> finish_pending_note_batch(VaultIo& io, const Path& notes_dir) {
  const Path journal = notes_dir / std::string(kRenameJournalName);
  auto checked = co_await io.exists(journal);
  const bool pending = CO_TRY(std::move(checked));
  if (!pending) co_return Result<void, IoFailureKind>{};
  auto entries = co_await io.list_dir(notes_dir);
  if (!entries) co_return std::unexpected(entries.error());
  for (auto& e : *entries) {
    if (e.is_dir || !staged_note_name(e.name)) continue;
    const Path staged = notes_dir / e.name;
    auto bytes = co_await io.read(staged);
    if (!bytes) co_return std::unexpected(bytes.error());
    if (!complete_record(*bytes)) {  // never promote a damaged record over a note
      (void)co_await io.remove_file(staged);
      continue;
    }
    // The first 40 characters drop ".tmp" and name the note. The staged record is removed only
    // after this write succeeded; on failure the marker and the remaining records stay, and
    // promoting a record twice just writes the same bytes again.
    CO_TRY_VOID(co_await io.write(notes_dir / e.name.substr(0, 40), std::move(*bytes), WriteOptions::replace()));
    (void)co_await io.remove_file(staged);
  }
  (void)co_await io.remove_file(journal);
  co_return Result<void, IoFailureKind>{};
}

// Each final_path must occur only once in the batch: two entries for one note would share a single
// staged file, and the first promotion removes it. The bytes must form a complete record, since a
// replay discards any other.
asio::awaitable<Result<void, NoteTxnError>> commit_note_transaction(VaultIo& io, Path notes_dir,
                                                                    std::vector<StagedNoteWrite> writes) {
  // 0. An earlier committed batch first.
  if (auto pending = co_await finish_pending_note_batch(io, notes_dir); !pending)
    co_return std::unexpected(NoteTxnError{false, pending.error()});
  // 1. Stage.
  for (size_t k = 0; k < writes.size(); ++k) {
    auto w = co_await io.write(staged_note_path(writes[k].final_path), writes[k].bytes, WriteOptions::replace());
    if (!w) {
      // Includes element k, whose failed write may have left something behind. No note has been
      // touched yet, so the error says committed false.
      for (size_t j = 0; j <= k; ++j) (void)co_await io.remove_file(staged_note_path(writes[j].final_path));
      co_return std::unexpected(NoteTxnError{false, w.error()});
    }
  }
  // 2. Journal.
  const Path journal = notes_dir / std::string(kRenameJournalName);
  // This write is the commit point: before it the notes are unchanged, after it a replay completes
  // the batch. It must therefore come after every staged write and before the first promotion.
  if (auto w = co_await io.write(journal, Bytes{}, WriteOptions::replace()); !w)
    co_return std::unexpected(NoteTxnError{false, w.error()});
  // 3. Promote every element, also after a failure.
  std::optional<IoFailureKind> first;
  // The batch is already committed, so one failure does not stop the others. The first failure is
  // reported with committed true and the marker stays, which lets the next commit or unlock finish
  // the work.
  for (auto& e : writes) {
    const Path staged = staged_note_path(e.final_path);
    auto bytes = co_await io.read(staged);
    if (!bytes) {
      if (!first) first = bytes.error();
      continue;
    }
    // The promotion consumes the bytes, so a copy is kept to write the staged record again if it
    // fails.
    Bytes copy = *bytes;
    auto w = co_await io.write(e.final_path, std::move(*bytes), WriteOptions::replace());
    if (w) {
      (void)co_await io.remove_file(staged);
    } else {
      (void)co_await io.write(staged, std::move(copy), WriteOptions::replace());
      if (!first) first = w.error();
    }
  }
  // 4. Finish.
  if (first) co_return std::unexpected(NoteTxnError{true, *first});
  (void)co_await io.remove_file(journal);
  co_return Result<void, NoteTxnError>{};
}

asio::awaitable<Result<void, IoFailureKind>> recover_rename_journal(VaultIo& io, Path notes_dir) {
  const Path journal = notes_dir / std::string(kRenameJournalName);
  auto checked = co_await io.exists(journal);
  auto has = CO_TRY(std::move(checked));
  auto entries = co_await io.list_dir(notes_dir);
  if (!entries) {
    // The folder does not exist, so there is nothing to replay or discard.
    if (entries.error() == IoFailureKind::NotFound) co_return Result<void, IoFailureKind>{};
    co_return std::unexpected(entries.error());
  }
  std::optional<IoFailureKind> first;
  for (auto& e : *entries)
    if (!e.is_dir && note_write_temporary(e.name)) (void)co_await io.remove_file(notes_dir / e.name);
  for (auto& e : *entries) {
    if (!staged_note_name(e.name)) continue;
    const Path staged = notes_dir / e.name;
    if (!has) {
      (void)co_await io.remove_file(staged);
      continue;
    }
    // Unlike finish_pending_note_batch, a failure here is noted and the loop goes on, so one
    // unreadable record does not hold back the other notes.
    auto bytes = co_await io.read(staged);
    if (!bytes) {
      if (!first) first = bytes.error();
      continue;
    }
    if (!complete_record(*bytes)) {  // never promote a damaged record over a note
      (void)co_await io.remove_file(staged);
      continue;
    }
    const Path target = notes_dir / e.name.substr(0, 40);
    auto w = co_await io.write(target, std::move(*bytes), WriteOptions::replace());
    if (!w) {
      if (!first) first = w.error();
      continue;
    }
    (void)co_await io.remove_file(staged);
  }
  // Returning before the marker is removed keeps the batch committed. Without the marker the next
  // unlock would discard the records still waiting.
  if (first) co_return std::unexpected(*first);
  if (has) (void)co_await io.remove_file(journal);
  co_return Result<void, IoFailureKind>{};
}

// The marker is left alone, as other notes of the batch may still need it. The replay works from
// the folder listing, so a record dropped here is simply not promoted.
asio::awaitable<void> drop_superseded_staged(VaultIo& io, const Path& note_path) {
  (void)co_await io.remove_file(staged_note_path(note_path));
}

}  // namespace zuvo
