// The attachment deletion queue.
#include "core/plugins/attachments/tombstone_queue.h"

#include <algorithm>

#include "core/co_try.h"
#include "core/vault_queue_lock.h"
#include "protocol/hex.h"
#include "protocol/utf8.h"

namespace zuvo::attachments {
namespace {

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Walks the line by code point, not byte, so multi-byte spaces such as U+3000 split too. Runs of
// white space give no empty fields: "  a  b" yields "a" and "b". The views point into the caller's
// line and must not outlive it.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    char32_t c = 0;
    size_t n = utf8_decode(line, i, c);
    // A byte that does not decode counts as one U+FFFD, which is field content. Without the step
    // of one the loop would never advance.
    if (n == 0) n = 1, c = 0xfffd;
    if (is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

template <size_t N>
bool lower_hex_field(std::string_view text, std::array<uint8_t, N>& out) {
  // The length is checked first, so a short, long or upper-case field fails before any decoding,
  // and out is written only on success.
  if (text.size() != 2 * N || !is_lower_hex(text)) return false;
  auto bytes = decode_hex_vec(text);
  if (!bytes || bytes->size() != N) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

// The widths are fixed: 32 + 1 + 64 + 1 + 48 = 146 characters.
std::string line_of(const AttachmentTombstone& t) {
  return hex_lower(ByteView(t.blob_id)) + " " + hex_lower(ByteView(t.attachment_id)) + " " +
         hex_lower(ByteView(t.content_nonce));
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The queue as it stands; an existing file that does not read or is not
// UTF-8 is an error, so no rewrite can drop what it holds.
asio::awaitable<Result<std::vector<AttachmentTombstone>, IoFailureKind>> load(VaultIo& io, const Path& root) {
  auto bytes = co_await io.read(tombstone_queue_path(root));
  if (!bytes) {
    // Only a file that is not there counts as an empty queue. Any other read error goes up, and
    // the callers that rewrite stop before their write.
    if (bytes.error() == IoFailureKind::NotFound) co_return std::vector<AttachmentTombstone>{};
    co_return std::unexpected(bytes.error());
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) co_return std::unexpected(IoFailureKind::Other);
  co_return parse_tombstone_queue(text);
}

}  // namespace

Path tombstone_queue_path(const Path& vault_root) { return vault_root / std::string(kTombstoneQueueFileName); }

std::vector<AttachmentTombstone> parse_tombstone_queue(std::string_view text) {
  std::vector<AttachmentTombstone> out;
  size_t start = 0;
  // The bound is inclusive so that text ending in a line feed, or empty text, still gives one last
  // empty line, which has no fields and is skipped.
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto f = fields_of(line);
    AttachmentTombstone t;
    // t is fresh for each line, so a line whose first field decodes and whose second fails leaves
    // nothing behind for the next one.
    if (f.size() >= 3 && lower_hex_field(f[0], t.blob_id) && lower_hex_field(f[1], t.attachment_id) &&
        lower_hex_field(f[2], t.content_nonce))
      out.push_back(t);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string render_tombstone_queue(const std::vector<AttachmentTombstone>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const auto& e : entries) lines.push_back(line_of(e));
  // Each line begins with its fixed-width blob id, so this orders by blob id first; the same
  // entries give the same bytes whatever order they were queued in.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

asio::awaitable<Result<void, IoFailureKind>> record_attachment_tombstones(VaultIo& io, Path root, AttachmentId id) {
  // The guard lives to the end of the coroutine, so the load, the duplicate check and the write
  // form one step against other holders of this lock.
  auto guard = co_await vault_queue_lock(root).lock();
  auto awaited = co_await load(io, root);
  auto loaded = CO_TRY(std::move(awaited));
  std::vector<AttachmentTombstone> entries = std::move(loaded);
  // A repeated request keeps the first entry and its nonce.
  for (const auto& e : entries)
    if (e.attachment_id == id) co_return Result<void, IoFailureKind>{};
  AttachmentTombstone t;
  // The blob id is the first 16 bytes of the 32-byte attachment id, so it can be derived again
  // from the id alone.
  std::copy_n(id.begin(), 16, t.blob_id.begin());
  t.attachment_id = id;
  if (!secure_random(t.content_nonce)) co_return std::unexpected(IoFailureKind::Other);
  entries.push_back(t);
  CO_TRY_VOID(co_await io.write(tombstone_queue_path(root), bytes_of(render_tombstone_queue(entries)),
                                WriteOptions::replace()));
  co_return Result<void, IoFailureKind>{};
}

asio::awaitable<std::vector<AttachmentTombstone>> read_attachment_tombstone_queue(VaultIo& io, Path root) {
  auto loaded = co_await load(io, root);
  // A caller cannot tell a failed load from an empty queue here. No lock is taken, since nothing
  // is written back.
  if (!loaded) co_return std::vector<AttachmentTombstone>{};
  co_return std::move(*loaded);
}

asio::awaitable<Result<void, IoFailureKind>> drop_attachment_tombstones(VaultIo& io, Path root,
                                                                        std::set<AttachmentId> ids) {
  if (ids.empty()) co_return Result<void, IoFailureKind>{};
  auto guard = co_await vault_queue_lock(root).lock();
  auto awaited = co_await load(io, root);
  auto loaded = CO_TRY(std::move(awaited));
  std::vector<AttachmentTombstone> kept;
  for (const auto& e : loaded)
    if (!ids.count(e.attachment_id)) kept.push_back(e);
  // The file is written even if no id matched. With nothing kept it becomes a zero-length file,
  // which parses back to an empty queue.
  CO_TRY_VOID(co_await io.write(tombstone_queue_path(root), bytes_of(render_tombstone_queue(kept)),
                                WriteOptions::replace()));
  co_return Result<void, IoFailureKind>{};
}

}  // namespace zuvo::attachments
