// The note search command over an explicit search state.
#include "core/plugins/notes/search_sync_core/note_search.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

#include "protocol/canonical_json.h"
#include "protocol/utf8.h"

namespace zuvo::search {
namespace {

// The cap goes into the search itself, so ranking and cutting happen there and the order it
// returns is kept.
std::vector<SearchHit> one_search(SearchState& state, std::string_view query, bool folded) {
  // Only the kept hits are ever built.
  auto docs = folded ? search_folded(state, query, kNoteSearchMaxHits)
                     : search_exact(state, query, kNoteSearchMaxHits);
  std::vector<SearchHit> hits;
  hits.reserve(docs.size());
  for (auto& d : docs) hits.push_back(to_search_hit(std::move(d)));
  return hits;
}

// Repairs bad UTF-8 with the same function as json_string; the two must stay alike or the text and
// value replies would differ.
void append_json_string(std::string& out, std::string_view s) {
  write_json_string(out, lossy_utf8_maximal_subparts(s));
}

// The value the text form's reader gives back for a string: invalid UTF-8
// comes back with U+FFFD in place of the bad bytes.
nlohmann::ordered_json json_string(const std::string& s) {
  if (is_valid_utf8(s)) return s;
  return lossy_utf8_maximal_subparts(s);
}

// The number the text form's reader gives back for a score: the shortest
// text of the float, read as an integer when it has neither point nor
// exponent, else as a double.
nlohmann::ordered_json json_score(float score) {
  // JSON has no NaN or infinity, so such a score becomes 0, as in serialize_search_hits. It is
  // unsigned because the parser reads a plain "0" that way.
  if (!std::isfinite(score)) return 0u;
  char buf[32];
  // The shortest text of a float fits easily in 32 characters, so the error code is not looked at.
  const auto r = std::to_chars(buf, buf + sizeof buf, score);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  // A score of 3.0f prints as "3" and becomes the integer 3, while 0.1f prints as "0.1" and goes
  // on to the double below.
  if (text.find_first_of(".eE") == std::string_view::npos) {
    // The parser keeps integers with a minus sign as signed and others as unsigned; the two
    // branches reproduce that.
    if (text.starts_with('-')) {
      std::int64_t v = 0;
      if (std::from_chars(text.data(), text.data() + text.size(), v).ec == std::errc()) return v;
    } else {
      std::uint64_t v = 0;
      if (std::from_chars(text.data(), text.data() + text.size(), v).ec == std::errc()) return v;
    }
  }
  // Reads the printed text instead of widening the float: 0.1f gives 0.1 here, where a cast would
  // give about 0.10000000149.
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

}  // namespace

SearchPass parse_search_pass(const std::optional<std::string>& pass) {
  // An absent optional compares unequal to both words, and case matters, so "Exact" also ends in
  // the default.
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
      // The folded pass runs only when the exact one found nothing, so one reply never mixes hits
      // of both passes.
      if (!hits.empty()) return hits;
      return one_search(state, query, true);
    }
  }
  return {};
}

nlohmann::ordered_json search_hits_json(const std::vector<SearchHit>& hits) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& h : hits) {
    nlohmann::ordered_json hit = nlohmann::ordered_json::object();
    // ordered_json keeps insertion order, so these assignments must follow the key order written
    // by serialize_search_hits.
    hit["note_id"] = json_string(h.note_id);
    hit["title"] = json_string(h.title);
    hit["score"] = json_score(h.score);
    hit["matched_in"] = {{"title", h.matched_title}, {"body", h.matched_body}};
    // The explicit null value gives both arms of the conditional one type.
    hit["attachment_id"] = h.attachment_id ? json_string(*h.attachment_id) : nlohmann::ordered_json(nullptr);
    out.push_back(std::move(hit));
  }
  return out;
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
