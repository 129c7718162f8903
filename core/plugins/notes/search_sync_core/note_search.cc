// The note search command over an explicit search state.
#include "core/plugins/notes/search_sync_core/note_search.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace zuvo::search {
namespace {

std::vector<SearchHit> one_search(SearchState& state, std::string_view query, bool folded) {
  auto docs = folded ? search_folded(state, query) : search_exact(state, query);
  if (docs.size() > kNoteSearchMaxHits) docs.resize(kNoteSearchMaxHits);
  std::vector<SearchHit> hits;
  hits.reserve(docs.size());
  for (auto& d : docs) hits.push_back(to_search_hit(std::move(d)));
  return hits;
}

void append_json_string(std::string& out, std::string_view s) {
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

SearchPass parse_search_pass(const std::optional<std::string>& pass) {
  if (pass == "exact") return SearchPass::Exact;
  if (pass == "folded") return SearchPass::Folded;
  return SearchPass::ExactThenFolded;
}

std::vector<SearchHit> note_search(SearchState& state, bool vault_unlocked, std::string_view query,
                                   SearchPass pass) {
  if (!vault_unlocked) return {};
  switch (pass) {
    case SearchPass::Exact: return one_search(state, query, false);
    case SearchPass::Folded: return one_search(state, query, true);
    case SearchPass::ExactThenFolded: {
      auto hits = one_search(state, query, false);
      if (!hits.empty()) return hits;
      return one_search(state, query, true);
    }
  }
  return {};
}

std::string serialize_search_hits(const std::vector<SearchHit>& hits) {
  std::string out = "[";
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const auto& h = hits[i];
    if (i) out += ',';
    out += "{\"note_id\":";
    append_json_string(out, h.note_id);
    out += ",\"title\":";
    append_json_string(out, h.title);
    out += ",\"score\":";
    if (std::isfinite(h.score)) {
      char buf[32];
      const auto r = std::to_chars(buf, buf + sizeof buf, h.score);
      out.append(buf, r.ptr);
    } else {
      out += "0";
    }
    out += ",\"matched_in\":{\"title\":";
    out += h.matched_title ? "true" : "false";
    out += ",\"body\":";
    out += h.matched_body ? "true" : "false";
    out += "},\"attachment_id\":";
    if (h.attachment_id) {
      append_json_string(out, *h.attachment_id);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace zuvo::search
