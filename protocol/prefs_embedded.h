// Records and maps embedded in the preferences document: home cards, colour
// groups, paired extensions, text, counter and key-to-list maps, and the
// saved-views and home-cards members.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/canonical_json.h"
#include "protocol/prefs_text.h"
#include "protocol/saved_view.h"

namespace zuvo {

using TextMap = std::map<std::string, std::string>;
using CounterMap = std::map<std::string, uint64_t>;
using ListMap = std::map<std::string, std::vector<std::string>>;

// --- Maps --------------------------------------------------------------------

// The map's entries in key order, each key in NFC; two keys with one NFC form
// give two pairs. Values are copied unchanged.
template <typename V>
std::vector<std::pair<std::string, V>> normalized_key_pairs(const std::map<std::string, V>& map) {
  std::vector<std::pair<std::string, V>> out;
  out.reserve(map.size());
  for (const auto& [k, v] : map) out.emplace_back(normalize_nfc(k), v);
  return out;
}

// Keys and values in NFC; keys that share an NFC form become one entry with
// the value of the one last in byte order.
void write_string_map_canonical_json(JsonBuffer& out, const TextMap& map);
void write_counter_map_canonical_json(JsonBuffer& out, const CounterMap& map);
// Each list as an ordered list ("item_order") or as a set ("keymap").
enum class ListForm : uint8_t { Ordered, Set };
void write_string_list_map_canonical_json(JsonBuffer& out, const ListMap& map, ListForm form);

// Finds `key` at the top level from the cursor; absent gives an empty map.
PrefsResult<MemberRead<ListMap>> read_string_list_map_member(std::string_view inner, size_t cursor,
                                                             std::string_view key);

// --- Saved views member --------------------------------------------------------

PrefsResult<MemberRead<SavedViewList>> read_saved_views_member(std::string_view inner, size_t cursor);

// --- Home cards ------------------------------------------------------------------

struct HomeCard {
  std::string id;
  std::string kind;
  std::vector<std::pair<std::string, std::string>> options;
  uint8_t span = 1;
  bool operator==(const HomeCard&) const = default;
};

void write_home_cards_canonical_json(JsonBuffer& out, const std::vector<HomeCard>& cards);
// Lenient: cards that are not well formed are dropped; fails only when the
// array itself cannot be read.
EmbeddedResult<Parsed<std::vector<HomeCard>>> read_home_cards(std::string_view text);
std::vector<std::pair<std::string, std::string>> read_home_card_options(const StrictJsonValue::Object& members);
// Absent member: nullopt (distinct from present and empty).
PrefsResult<MemberRead<std::optional<std::vector<HomeCard>>>> read_home_cards_member(std::string_view inner,
                                                                                    size_t cursor);

// --- Colour groups -------------------------------------------------------------

struct ColorGroup {
  std::string id;
  std::string name;
  std::string color;
  bool enabled = false;
  FilterNode filter;
  bool operator==(const ColorGroup&) const = default;
};

void write_color_groups_canonical_json(JsonBuffer& out, const std::vector<ColorGroup>& groups);
EmbeddedResult<Parsed<std::vector<ColorGroup>>> read_color_groups(std::string_view text);
PrefsResult<MemberRead<std::vector<ColorGroup>>> read_color_groups_member(std::string_view inner, size_t cursor);

// --- Paired extensions ---------------------------------------------------------

struct PairedExtension {
  std::string extension_id;
  std::string token_value;
  bool revoked = false;
  std::optional<uint64_t> paired_at;
  bool operator==(const PairedExtension&) const = default;
};

void write_paired_extensions_canonical_json(JsonBuffer& out, const std::vector<PairedExtension>& extensions);
// A negative "paired_at" (never written) reads as no time.
EmbeddedResult<Parsed<std::vector<PairedExtension>>> read_paired_extensions(std::string_view text);
PrefsResult<MemberRead<std::vector<PairedExtension>>> read_paired_extensions_member(std::string_view inner,
                                                                                   size_t cursor);

// JSON value form for the settings merge; the token is not part of it.
nlohmann::json paired_extension_to_value(const PairedExtension& extension);
nlohmann::json paired_extensions_to_value(const std::vector<PairedExtension>& extensions);

}  // namespace zuvo
