// The deletion queues of the chats and the agent memory.
#include "core/plugins/person_ai/tombstone_queue.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "core/co_try.h"
#include "protocol/hex.h"
#include "protocol/utf8.h"

namespace zuvo::person_ai {
namespace {

// Exactly 48 lowercase hex digits.
std::optional<std::array<uint8_t, 24>> parse_hex24(std::string_view text) {
  if (text.size() != 48 || !is_lower_hex(text)) return std::nullopt;
  return decode_hex_24(text);
}

// Both readings rest on this check, so an uppercase digit or a wrong length makes a line malformed
// in either. They differ only in what they do with such a line.
std::optional<RecordTombstone> parse_entry(std::string_view id_word, std::string_view marker_word) {
  if (id_word.size() != 32 || !is_lower_hex(id_word)) return std::nullopt;
  auto id = decode_hex_16(id_word);
  auto marker = parse_hex24(marker_word);
  if (!id || !marker) return std::nullopt;
  return RecordTombstone{*id, *marker};
}

// ---- Lenient

std::vector<std::string_view> ascii_words(std::string_view line) {
  // The words are views into `line` and hold only while the queue's text does.
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !space(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<RecordTombstone> parse_lenient(std::string_view text) {
  std::vector<RecordTombstone> out;
  size_t at = 0;
  // The bound includes the end of the text: after a final line feed one more pass sees an empty
  // line, which has no words and is skipped. Without a final line feed, `at` ends one past the
  // size and the loop stops.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    auto w = ascii_words(text.substr(at, end - at));
    at = end + 1;
    // Words after the second are ignored, here and in the strict reading.
    if (w.size() < 2) continue;
    if (auto entry = parse_entry(w[0], w[1])) out.push_back(*entry);
  }
  return out;
}

// ---- Strict

bool is_unicode_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Fields of a line split at runs of Unicode white space.
std::vector<std::string> unicode_fields(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < line.size();) {
    char32_t cp = 0;
    size_t n = utf8_decode(line, i, cp);
    // Counts a sequence that does not decode as one byte, so the loop moves on. read_queue() has
    // checked the text as UTF-8 before it gets here.
    if (n == 0) n = 1;
    if (is_unicode_space(cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it is cleared before the next word is
      // gathered.
      cur.clear();
    } else {
      cur.append(line.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::optional<std::vector<RecordTombstone>> parse_strict(std::string_view text) {
  std::vector<RecordTombstone> out;
  // An empty text is a valid empty queue, but a lone line feed is not: it leaves one blank line,
  // which has no fields and refuses the file.
  if (text.empty()) return out;
  // Takes off one line feed only; a second one at the end leaves a blank last line and the file is
  // refused.
  if (text.back() == '\n') text.remove_suffix(1);
  size_t at = 0;
  for (;;) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto f = unicode_fields(line);
    if (f.size() < 2) return std::nullopt;
    auto entry = parse_entry(f[0], f[1]);
    if (!entry) return std::nullopt;
    out.push_back(*entry);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

// ---- the file

// What queuing and removing start from: a missing file is empty; a file
// that does not read as a queue is a failure, never rewritten.
asio::awaitable<IoResult<std::vector<RecordTombstone>>> read_queue(const RecordStoreKind& kind, VaultIo& io,
                                                                   const Path& vault_root) {
  auto bytes = co_await io.read(tombstone_queue_path(kind, vault_root));
  if (!bytes) {
    if (bytes.error() == IoFailureKind::NotFound) co_return std::vector<RecordTombstone>{};
    co_return std::unexpected(bytes.error());
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // A lenient queue reads line by line whatever bytes sit around its lines:
  // a stray byte must not keep the next deletion out of the queue, nor drop
  // the deletions queued before it.
  if (kind.tombstone_reading == TombstoneReading::Lenient) co_return parse_lenient(text);
  if (!is_valid_utf8(text)) co_return std::unexpected(IoFailureKind::Other);
  auto parsed = parse_strict(text);
  if (!parsed) co_return std::unexpected(IoFailureKind::Other);
  co_return std::move(*parsed);
}

asio::awaitable<IoResult<void>> write_queue(const RecordStoreKind& kind, VaultIo& io, const Path& vault_root,
                                            const std::vector<RecordTombstone>& queue) {
  std::vector<std::string> lines;
  for (const auto& t : queue) lines.push_back(format_tombstone_entry(t.id, t.marker));
  // Each line starts with an id of fixed width in lowercase hex, so sorting the texts sorts by the
  // bytes of the id, whatever order the entries were queued in.
  std::sort(lines.begin(), lines.end());
  std::string content;
  for (const auto& l : lines) content += l + "\n";
  co_return co_await io.write(tombstone_queue_path(kind, vault_root), Bytes(content.begin(), content.end()),
                              WriteOptions::replace());
}

}  // namespace

Path tombstone_queue_path(const RecordStoreKind& kind, const Path& vault_root) {
  return vault_root / std::string(kind.tombstone_file);
}

// Gives 32 + 1 + 48 = 81 characters, a form that parse_entry() takes back after either way of
// splitting.
std::string format_tombstone_entry(std::span<const uint8_t, 16> id, std::span<const uint8_t, 24> marker) {
  return id_to_hex(id) + " " + hex_lower(ByteView(marker.data(), marker.size()));
}

asio::awaitable<IoResult<std::vector<RecordTombstone>>> load_tombstone_queue(const RecordStoreKind& kind, VaultIo& io,
                                                                             Path vault_root) {
  auto queue = co_await read_queue(kind, io, vault_root);
  // Only this loader turns a failed read into an empty queue. Queuing and removing call
  // read_queue() themselves and see the error, as rewriting from an empty queue would lose the
  // deletions in the file.
  if (!queue && kind.tombstone_reading == TombstoneReading::Lenient) co_return std::vector<RecordTombstone>{};
  co_return queue;
}

// Reading and rewriting are separate awaited steps over the whole file, so changes to one queue
// have to run one after another, or the later write drops the earlier one's entry.
asio::awaitable<IoResult<void>> queue_tombstone(const RecordStoreKind& kind, VaultIo& io, Path vault_root,
                                                RecordId id) {
  auto loaded = co_await read_queue(kind, io, vault_root);
  auto queue = CO_TRY(std::move(loaded));
  // Queuing an id again succeeds without a write, and the entry keeps its first marker.
  if (std::any_of(queue.begin(), queue.end(), [&](const RecordTombstone& t) { return t.id == id; }))
    co_return IoResult<void>{};
  RecordTombstone added{id, {}};
  // The marker is drawn before the write, so a failing random source leaves the file as it was.
  if (!secure_random(added.marker)) co_return std::unexpected(IoFailureKind::Other);
  queue.push_back(added);
  co_return co_await write_queue(kind, io, vault_root, queue);
}

asio::awaitable<IoResult<void>> remove_tombstones(const RecordStoreKind& kind, VaultIo& io, Path vault_root,
                                                  std::vector<RecordId> ids) {
  if (ids.empty()) co_return IoResult<void>{};
  auto loaded = co_await read_queue(kind, io, vault_root);
  auto queue = CO_TRY(std::move(loaded));
  const std::set<RecordId> drop(ids.begin(), ids.end());
  // Removes each line that carries a listed id, repeated lines included; a listed id that is not
  // queued is no error.
  std::erase_if(queue, [&](const RecordTombstone& t) { return drop.count(t.id) > 0; });
  // Writes even when no entry matched, so a missing file becomes an empty one.
  co_return co_await write_queue(kind, io, vault_root, queue);
}

}  // namespace zuvo::person_ai
