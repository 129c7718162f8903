// Catalog JSON, entry envelope, paths, lock and deletion queue of agent memory.
#include "core/plugins/agent_memory/store.h"

#include <algorithm>
#include <set>

#include "core/co_try.h"
#include "core/plugins/chats/store.h"
#include "core/plugins/person_ai/record_store.h"
#include "protocol/canonical_json.h"
#include "protocol/hex.h"
#include "protocol/id_bound_blob.h"
#include "protocol/json_reader.h"
#include "protocol/utf8.h"

namespace zuvo::agent_memory {
namespace {

using Fail = std::unexpected<CatalogUnreadable>;
Fail unreadable(std::string m) { return Fail(CatalogUnreadable{std::move(m)}); }

template <typename T>
Result<T, CatalogUnreadable> lift(Result<T, JsonReadError> r) {
  if (!r) return unreadable(r.error().message);
  return std::move(*r);
}
Result<void, CatalogUnreadable> lift(Result<void, JsonReadError> r) {
  if (!r) return unreadable(r.error().message);
  return {};
}

Result<MemoryEntryRow, CatalogUnreadable> read_row(JsonReader& r) {
  MemoryEntryRow row;
  std::set<std::string> seen;
  bool created = false, updated = false;
  TRY_VOID(lift(r.begin_object()));
  for (;;) {
    auto key = TRY(lift(r.next_member()));
    if (!key) break;
    if (!seen.insert(*key).second) return unreadable("duplicate field `" + *key + "`");
    if (*key == "created_at") {
      row.created_at = TRY(lift(r.read_u64()));
      created = true;
    } else if (*key == "updated_at") {
      row.updated_at = TRY(lift(r.read_u64()));
      updated = true;
    } else if (*key == "deleted_at") {
      if (r.next_is_null()) TRY_VOID(lift(r.read_null()));
      else row.deleted_at = TRY(lift(r.read_u64()));
    } else if (*key == "version") {
      row.version = TRY(lift(r.read_u64()));
    } else if (*key == "quarantined") {
      row.quarantined = TRY(lift(r.read_bool()));
    } else if (*key == "origin") {
      if (r.next_is_null()) TRY_VOID(lift(r.read_null()));
      else row.origin = TRY(lift(r.read_string()));
    } else {
      TRY_VOID(lift(r.skip_value()));
    }
  }
  if (!created) return unreadable("missing field `created_at`");
  if (!updated) return unreadable("missing field `updated_at`");
  return row;
}

bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Fields of a line split at runs of Unicode white space.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < line.size();) {
    char32_t cp = 0;
    size_t n = utf8_decode(line, i, cp);
    if (n == 0) n = 1;
    if (is_space(cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(line.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::optional<std::vector<MemoryTombstone>> parse_queue(std::string_view text) {
  std::vector<MemoryTombstone> out;
  if (text.empty()) return out;
  if (text.back() == '\n') text.remove_suffix(1);
  size_t at = 0;
  for (;;) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto f = fields(line);
    if (f.size() < 2 || f[0].size() != 32 || !is_lower_hex(f[0])) return std::nullopt;
    auto id = decode_hex_16(f[0]);
    auto nonce = chats::parse_hex24(f[1]);
    if (!id || !nonce) return std::nullopt;
    out.push_back(MemoryTombstone{*id, *nonce});
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

asio::awaitable<IoResult<void>> write_queue(VaultIo& io, const Path& root, const std::vector<MemoryTombstone>& q) {
  std::vector<std::string> lines;
  for (const auto& t : q) lines.push_back(chats::format_tombstone_entry(t.id, t.content_nonce));
  std::sort(lines.begin(), lines.end());
  std::string content;
  for (const auto& l : lines) content += l + "\n";
  co_return co_await io.write(memory_tombstones_path(root), Bytes(content.begin(), content.end()),
                              WriteOptions::replace());
}

}  // namespace

Result<MemoryCatalog, CatalogUnreadable> parse_memory_catalog(std::string_view json) {
  JsonReader r(json);
  MemoryCatalog out;
  TRY_VOID(lift(r.begin_object()));
  for (;;) {
    auto key = TRY(lift(r.next_member()));
    if (!key) break;
    MemoryEntryRow row = TRY(read_row(r));
    out.insert_or_assign(std::move(*key), std::move(row));
  }
  if (!r.at_end()) return unreadable("trailing characters");
  return out;
}

std::string serialize_memory_catalog(const MemoryCatalog& catalog) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  bool first = true;
  for (const auto& [id, row] : catalog) {
    if (!first) out.push_back(',');
    first = false;
    write_canonical_json_string(out, id);
    out += ":{\"created_at\":";
    write_json_u64(out, row.created_at);
    if (row.deleted_at) {
      out += ",\"deleted_at\":";
      write_json_u64(out, *row.deleted_at);
    }
    out += ",\"updated_at\":";
    write_json_u64(out, row.updated_at);
    if (row.version != 0) {
      out += ",\"version\":";
      write_json_u64(out, row.version);
    }
    if (row.quarantined) out += ",\"quarantined\":true";
    if (row.origin) {
      out += ",\"origin\":";
      write_canonical_json_string(out, *row.origin);
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

Result<Bytes, BlobOpenError> seal_agent_memory_blob(bool format_flag, KeyView entry_key, Id16View vault_id,
                                                    Id16View entry_id, ByteView plaintext) {
  return seal_id_bound_blob(kMemoryEntryBlob, format_flag, entry_key, vault_id, entry_id, plaintext);
}

Result<SecretBytes, BlobOpenError> open_agent_memory_blob(bool format_flag, KeyView entry_key, Id16View vault_id,
                                                          Id16View entry_id, ByteView blob) {
  return open_id_bound_blob(kMemoryEntryBlob, format_flag, entry_key, vault_id, entry_id, blob);
}

Path memory_entry_path(const Path& vault_root, std::string_view name) {
  return person_ai::record_file_path(person_ai::kMemoryRecords, vault_root, name);
}
Path memory_tombstones_path(const Path& vault_root) { return vault_root / "pending-memory-tombstones"; }

AsyncMutex& memory_write_lock() {
  static AsyncMutex* lock = new AsyncMutex();
  return *lock;
}

asio::awaitable<IoResult<std::vector<MemoryTombstone>>> load_memory_tombstone_queue(VaultIo& io, Path vault_root) {
  auto bytes = co_await io.read(memory_tombstones_path(vault_root));
  if (!bytes) {
    if (bytes.error() == IoFailureKind::NotFound) co_return std::vector<MemoryTombstone>{};
    co_return std::unexpected(bytes.error());
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) co_return std::unexpected(IoFailureKind::Other);
  auto parsed = parse_queue(text);
  if (!parsed) co_return std::unexpected(IoFailureKind::Other);
  co_return std::move(*parsed);
}

asio::awaitable<IoResult<void>> queue_memory_tombstones(VaultIo& io, Path vault_root, EntryId id) {
  auto loaded = co_await load_memory_tombstone_queue(io, vault_root);
  auto queue = CO_TRY(std::move(loaded));
  if (std::any_of(queue.begin(), queue.end(), [&](const MemoryTombstone& t) { return t.id == id; }))
    co_return IoResult<void>{};
  MemoryTombstone t;
  t.id = id;
  if (!secure_random(t.content_nonce)) co_return std::unexpected(IoFailureKind::Other);
  queue.push_back(t);
  co_return co_await write_queue(io, vault_root, queue);
}

asio::awaitable<IoResult<void>> remove_memory_tombstones(VaultIo& io, Path vault_root, std::vector<EntryId> ids) {
  if (ids.empty()) co_return IoResult<void>{};
  auto loaded = co_await load_memory_tombstone_queue(io, vault_root);
  auto queue = CO_TRY(std::move(loaded));
  const std::set<EntryId> drop(ids.begin(), ids.end());
  std::vector<MemoryTombstone> kept;
  for (const auto& t : queue)
    if (!drop.count(t.id)) kept.push_back(t);
  co_return co_await write_queue(io, vault_root, kept);
}

}  // namespace zuvo::agent_memory
