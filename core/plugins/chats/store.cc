// Catalog JSON, conversation envelope, paths, lock and deletion queue of
// the chat store.
#include "core/plugins/chats/store.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "protocol/canonical_json.h"
#include "protocol/hex.h"
#include "protocol/id_bound_blob.h"
#include "protocol/json_reader.h"
#include "protocol/utf8.h"

namespace zuvo::chats {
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

Result<std::optional<uint64_t>, CatalogUnreadable> opt_u64(JsonReader& r) {
  if (r.next_is_null()) {
    TRY_VOID(lift(r.read_null()));
    return std::optional<uint64_t>{};
  }
  return std::optional<uint64_t>(TRY(lift(r.read_u64())));
}
Result<std::optional<std::string>, CatalogUnreadable> opt_text(JsonReader& r) {
  if (r.next_is_null()) {
    TRY_VOID(lift(r.read_null()));
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(TRY(lift(r.read_string())));
}

Result<ConversationEntry, CatalogUnreadable> read_entry_object(JsonReader& r) {
  ConversationEntry e;
  std::set<std::string> seen;
  bool created = false, title = false, updated = false;
  TRY_VOID(lift(r.begin_object()));
  for (;;) {
    auto key = TRY(lift(r.next_member()));
    if (!key) break;
    if (!seen.insert(*key).second) return unreadable("duplicate field `" + *key + "`");
    if (*key == "created_at") {
      e.created_at = TRY(lift(r.read_u64()));
      created = true;
    } else if (*key == "deleted_at") {
      e.deleted_at = TRY(opt_u64(r));
    } else if (*key == "folder") {
      e.folder = TRY(opt_text(r));
    } else if (*key == "note_id") {
      e.note_id = TRY(opt_text(r));
    } else if (*key == "title") {
      e.title = TRY(lift(r.read_string()));
      title = true;
    } else if (*key == "updated_at") {
      e.updated_at = TRY(lift(r.read_u64()));
      updated = true;
    } else if (*key == "version") {
      e.version = TRY(lift(r.read_u64()));
    } else {
      TRY_VOID(lift(r.skip_value()));
    }
  }
  if (!created) return unreadable("missing field `created_at`");
  if (!title) return unreadable("missing field `title`");
  if (!updated) return unreadable("missing field `updated_at`");
  return e;
}

// [created_at, deleted_at, folder, note_id, title, updated_at, version?]
Result<ConversationEntry, CatalogUnreadable> read_entry_array(JsonReader& r) {
  ConversationEntry e;
  TRY_VOID(lift(r.begin_array()));
  size_t n = 0;
  while (TRY(lift(r.has_next_element()))) {
    switch (n++) {
      case 0: e.created_at = TRY(lift(r.read_u64())); break;
      case 1: e.deleted_at = TRY(opt_u64(r)); break;
      case 2: e.folder = TRY(opt_text(r)); break;
      case 3: e.note_id = TRY(opt_text(r)); break;
      case 4: e.title = TRY(lift(r.read_string())); break;
      case 5: e.updated_at = TRY(lift(r.read_u64())); break;
      case 6: e.version = TRY(lift(r.read_u64())); break;
      default: return unreadable("invalid length");
    }
  }
  if (n < 6) return unreadable("invalid length");
  return e;
}

void put_key(std::string& out, std::string_view key) {
  write_canonical_json_string(out, key);
  out.push_back(':');
}

}  // namespace

Result<ChatsCatalog, CatalogUnreadable> parse_chats_catalog(std::string_view json) {
  JsonReader r(json);
  ChatsCatalog out;
  TRY_VOID(lift(r.begin_object()));
  for (;;) {
    auto key = TRY(lift(r.next_member()));
    if (!key) break;
    ConversationEntry e = r.peek() == '[' ? TRY(read_entry_array(r)) : TRY(read_entry_object(r));
    out.insert_or_assign(std::move(*key), std::move(e));
  }
  if (!r.at_end()) return unreadable("trailing characters");
  return out;
}

std::string serialize_chats_catalog(const ChatsCatalog& catalog) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  bool first = true;
  for (const auto& [id, e] : catalog) {
    if (!first) out.push_back(',');
    first = false;
    put_key(out, id);
    out += "{\"created_at\":";
    write_json_u64(out, e.created_at);
    if (e.deleted_at) {
      out += ",\"deleted_at\":";
      write_json_u64(out, *e.deleted_at);
    }
    if (e.folder) {
      out += ",\"folder\":";
      write_canonical_json_string(out, *e.folder);
    }
    if (e.note_id) {
      out += ",\"note_id\":";
      write_canonical_json_string(out, *e.note_id);
    }
    out += ",\"title\":";
    write_canonical_json_string(out, e.title);
    out += ",\"updated_at\":";
    write_json_u64(out, e.updated_at);
    if (e.version != 0) {
      out += ",\"version\":";
      write_json_u64(out, e.version);
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

Result<Bytes, BlobOpenError> seal_conversation_blob(bool x5_generation, KeyView chats_key, Id16View vault_id,
                                                    Id16View conversation_id, ByteView plaintext) {
  return seal_id_bound_blob(kConversationBlob, x5_generation, chats_key, vault_id, conversation_id, plaintext);
}

Result<SecretBytes, BlobOpenError> open_conversation_blob(bool x5_generation, KeyView chats_key, Id16View vault_id,
                                                          Id16View conversation_id, ByteView blob) {
  return open_id_bound_blob(kConversationBlob, x5_generation, chats_key, vault_id, conversation_id, blob);
}

Path chat_blob_path(const Path& vault_root, std::string_view id_hex) {
  return person_ai::record_file_path(person_ai::kChatsRecords, vault_root, id_hex);
}
Path chat_tombstone_queue_path(const Path& vault_root) { return vault_root / "pending-chats-tombstones"; }
Path chats_catalog_path(const Path& vault_root) { return person_ai::record_catalog_path(person_ai::kChatsRecords, vault_root); }

namespace {

nlohmann::json parse_payload(std::string_view payload) {
  return nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
}

}  // namespace

std::string derive_conversation_title(std::string_view payload) {
  const nlohmann::json doc = parse_payload(payload);
  if (!doc.is_object()) return {};
  auto turns = doc.find("turns");
  if (turns == doc.end() || !turns->is_array() || turns->empty()) return {};
  const nlohmann::json& first = turns->front();
  if (!first.is_object()) return {};
  auto text = first.find("text");
  if (text == first.end() || !text->is_string()) return {};
  const std::string& t = text->get_ref<const std::string&>();
  std::string title;
  size_t kept = 0;
  for (size_t i = 0; i < t.size() && kept < 48;) {
    char32_t cp = 0;
    const size_t n = utf8_decode(t, i, cp);
    if (n == 0) break;  // the parser gave valid UTF-8
    if (cp != U'\r' && cp != U'\n') {
      title.append(t, i, n);
      ++kept;
    }
    i += n;
  }
  return title;
}

bool check_turn_payload(std::string_view payload) {
  const nlohmann::json doc = parse_payload(payload);
  return doc.is_object() && doc.contains("turns");
}

const ConversationEntry* find_live_entry(const ChatsCatalog& catalog, std::string_view id_hex) {
  auto it = catalog.find(std::string(id_hex));
  if (it == catalog.end() || it->second.deleted_at) return nullptr;
  return &it->second;
}

asio::awaitable<Result<ChatsCatalog, CatalogLoadFailure>> load_chats_store(const person_ai::RecordStore& store) {
  co_return co_await store.load_catalog<ChatsCatalog>(parse_chats_catalog);
}

AsyncMutex& chats_store_lock() {
  static AsyncMutex* lock = new AsyncMutex();
  return *lock;
}

// ---- deletion queue

std::string hex_encode_24(std::span<const uint8_t, 24> bytes) { return hex_lower(ByteView(bytes.data(), 24)); }

std::optional<std::array<uint8_t, 24>> parse_hex24(std::string_view text) {
  if (text.size() != 48 || !is_lower_hex(text)) return std::nullopt;
  return decode_hex_24(text);
}

std::string format_tombstone_entry(std::span<const uint8_t, 16> id, std::span<const uint8_t, 24> marker) {
  return id_to_hex(id) + " " + hex_encode_24(marker);
}

namespace {

std::vector<std::string_view> words(std::string_view line) {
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

std::vector<ChatTombstone> parse_queue(std::string_view text) {
  std::vector<ChatTombstone> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    auto w = words(text.substr(at, end - at));
    at = end + 1;
    if (w.size() < 2 || w[0].size() != 32 || !is_lower_hex(w[0])) continue;
    auto id = decode_hex_16(w[0]);
    auto marker = parse_hex24(w[1]);
    if (!id || !marker) continue;
    out.push_back(ChatTombstone{*id, *marker});
  }
  return out;
}

}  // namespace

asio::awaitable<std::vector<ChatTombstone>> load_chat_tombstone_queue(VaultIo& io, Path vault_root) {
  auto bytes = co_await io.read(chat_tombstone_queue_path(vault_root));
  if (!bytes) co_return std::vector<ChatTombstone>{};
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) co_return std::vector<ChatTombstone>{};
  co_return parse_queue(text);
}

asio::awaitable<void> queue_chat_tombstone(VaultIo& io, Path vault_root, ConversationId id) {
  const Path file = chat_tombstone_queue_path(vault_root);
  std::vector<ChatTombstone> queued;
  auto bytes = co_await io.read(file);
  if (bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!is_valid_utf8(text)) co_return;
    queued = parse_queue(text);
  } else if (bytes.error() != IoFailureKind::NotFound) {
    co_return;
  }
  for (const auto& t : queued)
    if (t.conversation_id == id) co_return;
  ChatTombstone added{id, {}};
  if (!secure_random(added.marker)) co_return;
  queued.push_back(added);
  std::vector<std::string> lines;
  for (const auto& t : queued) lines.push_back(format_tombstone_entry(t.conversation_id, t.marker));
  std::sort(lines.begin(), lines.end());
  std::string content;
  for (const auto& l : lines) content += l + "\n";
  (void)co_await io.write(file, Bytes(content.begin(), content.end()), WriteOptions::replace());
}

asio::awaitable<IoResult<void>> remove_chat_tombstones(VaultIo& io, Path vault_root, std::vector<ConversationId> ids) {
  if (ids.empty()) co_return IoResult<void>{};
  const Path file = chat_tombstone_queue_path(vault_root);
  std::vector<ChatTombstone> queued;
  auto bytes = co_await io.read(file);
  if (bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!is_valid_utf8(text)) co_return std::unexpected(IoFailureKind::Other);
    queued = parse_queue(text);
  } else if (bytes.error() != IoFailureKind::NotFound) {
    co_return std::unexpected(bytes.error());
  }
  const std::set<ConversationId> drop(ids.begin(), ids.end());
  std::vector<std::string> lines;
  for (const auto& t : queued)
    if (!drop.count(t.conversation_id)) lines.push_back(format_tombstone_entry(t.conversation_id, t.marker));
  std::sort(lines.begin(), lines.end());
  std::string content;
  for (const auto& l : lines) content += l + "\n";
  co_return co_await io.write(file, Bytes(content.begin(), content.end()), WriteOptions::replace());
}

}  // namespace zuvo::chats
