// Body of the note search command over an explicit search state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/notes/search_sync_core/search_state.h"

namespace zuvo::search {

inline constexpr std::size_t kNoteSearchMaxHits = 50;

enum class SearchPass { Exact, Folded, ExactThenFolded };

// "exact" and "folded" by exact text; anything else (absent included) is
// the default two-step search.
SearchPass parse_search_pass(const std::optional<std::string>& pass);

// Empty when no vault is unlocked (the index is then not read).
std::vector<SearchHit> note_search(SearchState& state, bool vault_unlocked, std::string_view query,
                                   SearchPass pass);

// Compact JSON array of {"note_id","title","score","matched_in","attachment_id"}.
std::string serialize_search_hits(const std::vector<SearchHit>& hits);
// The same array as a value, equal to parsing serialize_search_hits, keys
// in the same order (the command's reply, without the round trip through
// text).
nlohmann::ordered_json search_hits_json(const std::vector<SearchHit>& hits);

}  // namespace zuvo::search
