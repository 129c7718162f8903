// Catalog JSON, conversation envelope, paths and lock of the chat store.
#include "core/plugins/chats/store.h"

#include <set>

#include <nlohmann/json.hpp>

#include "core/plugins/person_ai/catalog_json.h"
#include "protocol/canonical_json.h"
#include "protocol/id_bound_blob.h"
#include "protocol/json_reader.h"
#include "protocol/utf8.h"

namespace zuvo::chats {
namespace {

using person_ai::lift;
using person_ai::optional_text;
using person_ai::optional_u64;
auto unreadable(std::string m) { return person_ai::catalog_unreadable(std::move(m)); }

// Takes the members in whatever order they come and stores each value as it is met. Three flags
// record the required members, because a time of 0 or an empty title is a legal value and cannot
// show that the member was absent.
Result<ConversationEntry, CatalogUnreadable> read_entry_object(JsonReader& r) {
  ConversationEntry e;
  std::set<std::string> seen;
  bool created = false, title = false, updated = false;
  TRY_VOID(lift(r.begin_object()));
  for (;;) {
    auto key = TRY(lift(r.next_member()));
    if (!key) break;
    // The key is noted before its name is examined, so an unknown key given twice is refused too,
    // although once it is merely skipped.
    if (!seen.insert(*key).second) return unreadable("duplicate field `" + *key + "`");
    if (*key == "created_at") {
      e.created_at = TRY(lift(r.read_u64()));
      created = true;
    } else if (*key == "deleted_at") {
      e.deleted_at = TRY(optional_u64(r));
    } else if (*key == "folder") {
      e.folder = TRY(optional_text(r));
    } else if (*key == "note_id") {
      e.note_id = TRY(optional_text(r));
    } else if (*key == "title") {
      e.title = TRY(lift(r.read_string()));
      title = true;
    } else if (*key == "updated_at") {
      e.updated_at = TRY(lift(r.read_u64()));
      updated = true;
    } else if (*key == "version") {
      e.version = TRY(lift(r.read_u64()));
    } else {
      // The value has to be consumed even though it is dropped; otherwise the reader would still
      // stand on it when the next member is asked for.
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
    // The position alone decides the meaning, so this order is part of the stored format. An
    // eighth element arrives with n at 7 and is refused before it is read.
    switch (n++) {
      case 0: e.created_at = TRY(lift(r.read_u64())); break;
      case 1: e.deleted_at = TRY(optional_u64(r)); break;
      case 2: e.folder = TRY(optional_text(r)); break;
      case 3: e.note_id = TRY(optional_text(r)); break;
      case 4: e.title = TRY(lift(r.read_string())); break;
      case 5: e.updated_at = TRY(lift(r.read_u64())); break;
      case 6: e.version = TRY(lift(r.read_u64())); break;
      default: return unreadable("invalid length");
    }
  }
  // Six elements leave n at 6 and version at its default 0; five leave n at 5 and are refused.
  if (n < 6) return unreadable("invalid length");
  return e;
}

// Looks at the next character without consuming it. Whatever is not an array goes to the object
// reader, whose begin_object judges it.
Result<ConversationEntry, CatalogUnreadable> read_entry(JsonReader& r) {
  return r.peek() == '[' ? read_entry_array(r) : read_entry_object(r);
}

// Members go out in byte order of their names, so a new one belongs at its sorted place. A live
// row without folder, note or version becomes {"created_at":5,"title":"A","updated_at":7}.
void write_entry(std::string& out, const ConversationEntry& e) {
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
  // Leaving out 0 loses nothing, because both readers start from version 0 when the member is
  // absent.
  if (e.version != 0) {
    out += ",\"version\":";
    write_json_u64(out, e.version);
  }
  out.push_back('}');
}

}  // namespace

Result<ChatsCatalog, CatalogUnreadable> parse_chats_catalog(std::string_view json) {
  return person_ai::parse_catalog_json<ConversationEntry>(json, read_entry);
}

std::string serialize_chats_catalog(const ChatsCatalog& catalog) {
  return person_ai::serialize_catalog_json(catalog, write_entry);
}

// Must stay the mirror of the opening function below: both pass the same blob kind, and the
// generation flag, key and two ids in the same order.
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
Path chats_catalog_path(const Path& vault_root) { return person_ai::record_catalog_path(person_ai::kChatsRecords, vault_root); }

namespace {

// The final false turns exceptions off: malformed text gives a discarded value, for which
// is_object() is false, so callers need no separate parse check.
nlohmann::json parse_payload(std::string_view payload) {
  return nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
}

}  // namespace

std::string derive_conversation_title(std::string_view payload) {
  const nlohmann::json doc = parse_payload(payload);
  if (!doc.is_object()) return {};
  auto turns = doc.find("turns");
  // The emptiness test must come before front(), which is undefined on an empty array.
  if (turns == doc.end() || !turns->is_array() || turns->empty()) return {};
  const nlohmann::json& first = turns->front();
  if (!first.is_object()) return {};
  auto text = first.find("text");
  if (text == first.end() || !text->is_string()) return {};
  const std::string& t = text->get_ref<const std::string&>();
  std::string title;
  size_t kept = 0;
  // The limit counts code points, not bytes, and a dropped line break uses none of it: "a\nb"
  // gives "ab" with kept at 2, and 48 three-byte characters give a title of 144 bytes.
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
  // Looser than the title derivation: {"turns":null} passes here and simply yields an empty title
  // there.
  return doc.is_object() && doc.contains("turns");
}

// The pointer leads into the caller's map, so it must not outlive the catalog or the erasure of
// that row. An unknown id and a tombstone both answer null.
const ConversationEntry* find_live_entry(const ChatsCatalog& catalog, std::string_view id_hex) {
  auto it = catalog.find(std::string(id_hex));
  if (it == catalog.end() || it->second.deleted_at) return nullptr;
  return &it->second;
}

// The store is held by reference across the wait, so the caller keeps it alive until the load has
// finished.
asio::awaitable<Result<ChatsCatalog, CatalogLoadFailure>> load_chats_store(const person_ai::RecordStore& store) {
  co_return co_await store.load_catalog<ChatsCatalog>(parse_chats_catalog);
}

AsyncMutex& chats_store_lock() {
  // Created once on first use and never deleted, so the lock stays valid for code that still runs
  // during static destruction at exit.
  static AsyncMutex* lock = new AsyncMutex();
  return *lock;
}

}  // namespace zuvo::chats
