// The codec steps of the person profile merge.
#include "core/plugins/sync/person/profile_codecs.h"

#include "core/plugins/sync/planes/ai_merge.h"
#include "protocol/agent_memory_catalog_blob.h"
#include "protocol/chats_catalog_blob.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The entry's sealed bytes: none for no entry, a failure for text that is
// not even-length hex.
Result<std::optional<Bytes>, ProfileCatalogUnreadable> entry_bytes(const ProfileFiles& files, std::string_view key) {
  // The key is copied into a string because the map's default comparison can't look up a
  // string_view.
  auto it = files.find(std::string(key));
  if (it == files.end()) return std::optional<Bytes>();
  // hex_to_bytes leaves these checks to its caller, so they come first. For example, "abc" fails
  // on its odd length before any decoding.
  if (it->second.size() % 2 || !is_hex(it->second)) return std::unexpected(ProfileCatalogUnreadable{});
  auto bytes = hex_to_bytes(it->second);
  if (!bytes) return std::unexpected(ProfileCatalogUnreadable{});
  return std::optional<Bytes>(std::move(*bytes));
}

}  // namespace

std::string encode_personality_view(const PersonalityView& view) { return agent_memory::encode_personality(view); }

std::optional<Bytes> hex_to_bytes(std::string_view hex) { return decode_hex_vec(hex); }

std::optional<std::array<uint8_t, 16>> parse_conversation_id(std::string_view text) {
  return parse_lower_hex_16(text);
}

std::optional<chats::ChatsCatalog> parse_chats_catalog_json(ByteView plaintext) {
  auto parsed = chats::parse_chats_catalog(text_of(plaintext));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Runs three steps in order: entry to bytes, bytes to plaintext, plaintext to catalog. A failure
// in any of them gives the same error, so the caller learns that the entry is unusable but not at
// which step. Only a missing entry gives a success without a catalog.
Result<std::optional<chats::ChatsCatalog>, ProfileCatalogUnreadable> open_profile_chats_catalog(
    const ProfileFiles& files, KeyView catalog_key, bool x5_generation, Id16View vault_id) {
  using R = std::optional<chats::ChatsCatalog>;
  auto bytes = TRY(entry_bytes(files, "vault.chats"));
  if (!bytes) return R();
  auto plain = decode_chats_catalog_blob(x5_generation, catalog_key, vault_id, *bytes);
  if (!plain) return std::unexpected(ProfileCatalogUnreadable{});
  // The parser gets only a view, so plain, which owns the decrypted bytes, has to stay alive until
  // the parse returns.
  auto catalog = parse_chats_catalog_json(plain->view());
  if (!catalog) return std::unexpected(ProfileCatalogUnreadable{});
  return R(std::move(*catalog));
}

// Follows the same three steps as the chats catalog, with its own entry name, blob decoder and
// parser.
Result<std::optional<agent_memory::MemoryCatalog>, ProfileCatalogUnreadable> open_profile_memory_catalog(
    const ProfileFiles& files, KeyView catalog_key, bool x5_generation, Id16View vault_id) {
  using R = std::optional<agent_memory::MemoryCatalog>;
  auto bytes = TRY(entry_bytes(files, "vault.agent-memory"));
  if (!bytes) return R();
  auto plain = decode_agent_memory_catalog_blob(x5_generation, catalog_key, vault_id, *bytes);
  if (!plain) return std::unexpected(ProfileCatalogUnreadable{});
  auto catalog = agent_memory::parse_memory_catalog(text_of(plain->view()));
  if (!catalog) return std::unexpected(ProfileCatalogUnreadable{});
  return R(std::move(*catalog));
}

std::optional<ConversationValue> decode_conversation_value(ByteView plaintext) {
  auto doc = read_conversation_doc(text_of(plaintext));
  if (!doc) return std::nullopt;
  ConversationValue out;
  out.turn_ids = std::move(doc->turn_ids);
  // The reader has already checked that "turns" exists and is an array, so this lookup can't
  // insert a null member. The turns are moved out in array order, which keeps turns[i] paired with
  // turn_ids[i].
  for (auto& turn : doc->doc["turns"]) out.turns.push_back(std::move(turn));
  out.title_derived_from = std::move(doc->title);
  return out;
}

// An empty list still writes "turns" as []. A missing title leaves its key out instead of writing
// null, while a present but empty title is written as "".
nlohmann::json encode_conversation_value(const std::vector<nlohmann::json>& turns,
                                         const std::optional<std::string>& title_derived_from) {
  nlohmann::json out = nlohmann::json::object();
  out["turns"] = nlohmann::json(turns);
  if (title_derived_from) out["title_derived_from"] = *title_derived_from;
  return out;
}

}  // namespace zuvo::sync
