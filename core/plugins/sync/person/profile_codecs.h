// The codec steps of the person profile merge: the hex fields of a
// `PersonAiState`, the sealed catalogs its `files` carry, and the JSON of
// the personality and of one conversation. Decrypted catalogs are wiped
// before they are released, on every path.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/agent_memory/personality.h"
#include "core/plugins/agent_memory/store.h"
#include "core/plugins/chats/store.h"
#include "protocol/aead.h"

namespace zuvo::sync {

// The personality in a profile: agent_memory/personality.h.
using agent_memory::decode_personality_hex;
using agent_memory::PersonalityAbsent;
using agent_memory::PersonalityInvalid;
using agent_memory::PersonalityRead;
using agent_memory::PersonalityView;
using ProfileFiles = std::map<std::string, std::string>;

// {"directives":[{"text":...,"updated_at":...},...]}
std::string encode_personality_view(const PersonalityView& view);

// The caller has checked even length and hex digits of either case.
std::optional<Bytes> hex_to_bytes(std::string_view hex);
// Exactly 32 lowercase hex digits.
std::optional<std::array<uint8_t, 16>> parse_conversation_id(std::string_view text);

struct ProfileCatalogUnreadable {
  bool operator==(const ProfileCatalogUnreadable&) const = default;
};
// No entry: none (not a failure). An entry that is not hex, does not open
// under the catalog key or does not parse: a failure.
Result<std::optional<chats::ChatsCatalog>, ProfileCatalogUnreadable> open_profile_chats_catalog(
    const ProfileFiles& files, KeyView catalog_key, bool x5_generation, Id16View vault_id);
Result<std::optional<agent_memory::MemoryCatalog>, ProfileCatalogUnreadable> open_profile_memory_catalog(
    const ProfileFiles& files, KeyView catalog_key, bool x5_generation, Id16View vault_id);

// Depth at most 128, only white space after the value.
std::optional<chats::ChatsCatalog> parse_chats_catalog_json(ByteView plaintext);

struct ConversationValue {
  std::vector<std::string> turn_ids;
  std::vector<nlohmann::json> turns;
  std::optional<std::string> title_derived_from;  // only a text counts
};
// None unless an object whose "turns" is an array of objects that each carry
// a text "id".
std::optional<ConversationValue> decode_conversation_value(ByteView plaintext);
// {"turns":[...]} with "title_derived_from" only when present.
nlohmann::json encode_conversation_value(const std::vector<nlohmann::json>& turns,
                                         const std::optional<std::string>& title_derived_from);

}  // namespace zuvo::sync
