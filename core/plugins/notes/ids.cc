// Note and actor ids, the note write lock and the note-record write.
#include "core/plugins/notes/ids.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/log.h"
#include "core/note_txn.h"
#include "core/task.h"
#include "protocol/hex.h"

namespace zuvo::notes {

const char* note_id_parse_error_name(NoteIdParseError e) {
  switch (e) {
    case NoteIdParseError::WrongLength: return "WrongLength";
    case NoteIdParseError::InvalidChar: return "InvalidChar";
    case NoteIdParseError::WrongHyphenPosition: return "WrongHyphenPosition";
    case NoteIdParseError::ParseFailed: return "ParseFailed";
    case NoteIdParseError::WrongVersion: return "WrongVersion";
  }
  return "ParseFailed";
}

NoteId new_note_id_at(uint64_t ms) {
  NoteId id{};
  for (int i = 0; i < 6; ++i) id[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  std::array<uint8_t, 10> tail{};
  if (!secure_random(tail)) {
    // No entropy at all: fall back to the clock's finer digits so ids stay distinct.
    const auto ns = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(ns >> (8 * i));
  }
  std::copy(tail.begin(), tail.end(), id.begin() + 6);
  id[6] = static_cast<uint8_t>(0x70 | (id[6] & 0x0F));
  id[8] = static_cast<uint8_t>(0x80 | (id[8] & 0x3F));
  return id;
}

NoteId new_note_id() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return new_note_id_at(static_cast<uint64_t>(ms));
}

namespace {

// Each byte's value as a lowercase hex digit; 16 for any other byte.
constexpr std::array<uint8_t, 256> kHexDigit = [] {
  std::array<uint8_t, 256> t{};
  t.fill(16);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  return t;
}();

// Where the 32 digits of the hyphenated text stand.
constexpr std::array<uint8_t, 32> kDigitAt = [] {
  std::array<uint8_t, 32> at{};
  size_t n = 0;
  for (uint8_t i = 0; i < 36; ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23) at[n++] = i;
  return at;
}();

// Why a text of the right length is not an id, in the order the checks
// are made.
NoteIdParseError classify_bad_note_id(std::string_view t) {
  for (char c : t)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return NoteIdParseError::InvalidChar;
  if (t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return NoteIdParseError::WrongHyphenPosition;
  return NoteIdParseError::ParseFailed;
}

}  // namespace

Result<NoteId, NoteIdParseError> strict_parse_note_id(std::string_view t) {
  if (t.size() != 36) return std::unexpected(NoteIdParseError::WrongLength);
  // Every digit is looked up once; a text that fails anywhere is then told
  // apart from the others by the slower checks.
  NoteId id{};
  unsigned bad = 0;
  for (size_t i = 0; i < 16; ++i) {
    const uint8_t hi = kHexDigit[static_cast<uint8_t>(t[kDigitAt[2 * i]])];
    const uint8_t lo = kHexDigit[static_cast<uint8_t>(t[kDigitAt[2 * i + 1]])];
    bad |= hi | lo;
    id[i] = static_cast<uint8_t>(hi << 4 | (lo & 15));
  }
  if ((bad & 16) != 0 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-')
    return std::unexpected(classify_bad_note_id(t));
  if ((id[6] >> 4) != 7) return std::unexpected(NoteIdParseError::WrongVersion);
  return id;
}

std::string note_id_text(const NoteId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[id[i] >> 4]);
    s.push_back(kHex[id[i] & 15]);
  }
  return s;
}

Path note_path(const Path& notes_dir, const NoteId& id) {
  // One parse of the whole text instead of a copy of the folder's parts and an append.
  const std::string& dir = notes_dir.native();
  std::string p;
  p.reserve(dir.size() + 1 + 2 * id.size() + 4);
  p += dir;
  if (!dir.empty() && dir.back() != '/') p += '/';
  p += note_id_text(id);
  p += ".zuv";
  return Path(std::move(p));
}

Result<std::array<uint8_t, 16>, RandomError> actor_id_or_random(const std::optional<std::array<uint8_t, 16>>& id) {
  if (id) return *id;
  std::array<uint8_t, 16> out{};
  auto r = secure_random(out);
  if (!r) return std::unexpected(r.error());
  return out;
}

namespace {
// One writer at a time, held across threads (a coroutine may resume on
// another), served in order of arrival: a caller that finds the lock taken,
// or others already waiting, draws a ticket and is let in at its turn, so a
// newcomer never passes a waiter.
class WriteLock {
 public:
  bool try_acquire() {
    std::lock_guard l(mu_);
    if (held_ || serving_ != next_) return false;
    held_ = true;
    return true;
  }
  // The lock at once (none), or the ticket to wait with.
  std::optional<uint64_t> enter() {
    std::lock_guard l(mu_);
    if (!held_ && serving_ == next_) {
      held_ = true;
      return std::nullopt;
    }
    return next_++;
  }
  void wait_turn(uint64_t ticket) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !held_ && serving_ == ticket; });
    ++serving_;
    held_ = true;
  }
  void release() {
    bool wake = false;
    {
      std::lock_guard l(mu_);
      held_ = false;
      wake = serving_ != next_;
    }
    // Every waiter looks; only the one whose turn it is goes in.
    if (wake) cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  uint64_t next_ = 0;     // the ticket the next waiter draws
  uint64_t serving_ = 0;  // the ticket whose turn comes next
};
WriteLock& write_sem() {
  static auto* lock = new WriteLock();  // never destroyed
  return *lock;
}
}  // namespace

void NoteWriteGuard::release() {
  if (std::exchange(held_, false)) write_sem().release();
}

asio::awaitable<NoteWriteGuard> note_write_lock() {
  // The ticket is drawn here, as the caller arrives, not when the wait job
  // gets a thread.
  const auto ticket = write_sem().enter();
  if (!ticket) co_return NoteWriteGuard();
  auto turned = std::make_shared<std::atomic<bool>>(false);
  auto job = [t = *ticket, turned] {
    write_sem().wait_turn(t);
    turned->store(true);
    return true;
  };
  auto got = co_await run_blocking(std::move(job));
  // The pool is gone before the job ran: wait here rather than run unguarded.
  if (!got && !turned->load()) write_sem().wait_turn(*ticket);
  co_return NoteWriteGuard();
}

std::optional<NoteWriteGuard> try_note_write_lock() {
  if (write_sem().try_acquire()) return NoteWriteGuard();
  return std::nullopt;
}

asio::awaitable<Result<void, AtomicWriteFailure>> atomic_write(VaultIo& io, Path note_path, Path notes_dir,
                                                               Bytes bytes, std::string_view phase) {
  auto w = co_await io.write(note_path, std::move(bytes), WriteOptions::replace());
  if (w) {
    co_await drop_superseded_staged(io, note_path);
    co_return Result<void, AtomicWriteFailure>{};
  }
  auto dir = co_await io.is_dir(notes_dir);
  AtomicWriteFailure f{AtomicWriteError::Io, w.error()};
  if (dir && !*dir) f.error = AtomicWriteError::NotesDirNotADirectory;
  log_event(LogLevel::Error, "zuvo_core::plugins::notes::commands",
            {{"message", "atomic_write failed"}, {"stage", "atomic_write"},
             {"error_kind", f.error == AtomicWriteError::Io ? "Io" : "NotesDirNotADirectory"}, {"phase", phase}});
  co_return std::unexpected(f);
}

}  // namespace zuvo::notes
