// Note ids (UUID version 7, 36-character lowercase hyphenated text), actor
// ids, the process-wide note write lock and the note-record write.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "core/plugins/notes/record.h"
#include "core/vault_io.h"
#include "protocol/result.h"

namespace zuvo::notes {

enum class NoteIdParseError : uint8_t { WrongLength, InvalidChar, WrongHyphenPosition, ParseFailed, WrongVersion };
const char* note_id_parse_error_name(NoteIdParseError e);

NoteId new_note_id();
NoteId new_note_id_at(uint64_t unix_ms);
Result<NoteId, NoteIdParseError> strict_parse_note_id(std::string_view text);
std::string note_id_text(const NoteId& id);
// {notes}/{id}.zuv
Path note_path(const Path& notes_dir, const NoteId& id);

Result<std::array<uint8_t, 16>, RandomError> actor_id_or_random(const std::optional<std::array<uint8_t, 16>>& id);

// One process-wide lock serialising read-modify-write of note records. The
// guard may be held across awaits and released from any thread.
class NoteWriteGuard {
 public:
  NoteWriteGuard(NoteWriteGuard&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  NoteWriteGuard& operator=(NoteWriteGuard&&) = delete;
  ~NoteWriteGuard() { release(); }
  void release();

 private:
  friend asio::awaitable<NoteWriteGuard> note_write_lock();
  friend std::optional<NoteWriteGuard> try_note_write_lock();
  NoteWriteGuard() : held_(true) {}
  bool held_;
};
// Waits without holding a runtime thread: the wait runs on the blocking pool.
// Waiters are let in in the order they called; the try fails while any wait.
asio::awaitable<NoteWriteGuard> note_write_lock();
std::optional<NoteWriteGuard> try_note_write_lock();

enum class AtomicWriteError : uint8_t { NotesDirNotADirectory, Io };
struct AtomicWriteFailure {
  AtomicWriteError error;
  IoFailureKind kind;
};
// Replaces a note file; on failure tells a vanished notes folder from I/O.
asio::awaitable<Result<void, AtomicWriteFailure>> atomic_write(VaultIo& io, Path note_path, Path notes_dir,
                                                               Bytes bytes, std::string_view phase);

}  // namespace zuvo::notes
