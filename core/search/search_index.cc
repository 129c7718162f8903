#include "core/search/search_index.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>
#include <utility>

namespace zuvo::search {
namespace {

constexpr std::string_view kAttachmentPrefix = "att:";
constexpr std::size_t kAttachmentIdLength = 64;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A term resolved once per query: its postings and document frequency.
struct ResolvedTerm {
  std::string_view text;
  const Postings* postings = nullptr;
};

float bm25(float tf, float df, float doc_length, float avgdl, float doc_count) {
  if (tf <= 0.0f) return 0.0f;
  const float idf = std::log((doc_count - df + 0.5f) / (df + 0.5f) + 1.0f);
  const float numerator = (2.2f * tf) * idf;
  const float norm = ((doc_length * 0.75f) / avgdl + 0.25f) * 1.2f;
  return numerator / (norm + tf);
}

std::vector<DocId> unite(std::vector<DocId> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string_view display_term(std::string_view term) {
  if (!term.empty() && term.front() == '~') term.remove_prefix(1);
  return term;
}

}  // namespace

bool is_attachment_key(std::string_view key) {
  if (!key.starts_with(kAttachmentPrefix)) return false;
  const auto rest = key.substr(kAttachmentPrefix.size());
  const auto colon = rest.find(':');
  if (colon != kAttachmentIdLength) return false;
  if (!std::all_of(rest.begin(), rest.begin() + kAttachmentIdLength, is_lower_hex)) return false;
  return rest.size() > kAttachmentIdLength + 1;
}

std::string attachment_doc_key(std::string_view attachment_id, std::string_view note_id) {
  std::string key;
  key.reserve(kAttachmentPrefix.size() + attachment_id.size() + 1 + note_id.size());
  key += kAttachmentPrefix;
  key += attachment_id;
  key += ':';
  key += note_id;
  return key;
}

SplitDocKey split_search_doc_key(std::string_view key) {
  if (!is_attachment_key(key)) return {std::string(key), std::nullopt};
  const auto id = key.substr(kAttachmentPrefix.size(), kAttachmentIdLength);
  const auto note = key.substr(kAttachmentPrefix.size() + kAttachmentIdLength + 1);
  return {std::string(note), std::string(id)};
}

void index_document(SearchIndex& index, DocumentToIndex doc, const LanguageDetector& detector) {
  remove_document(index, doc.key);
  const bool attachment = is_attachment_key(doc.key);
  const auto title_tokens = tokenize_search_text(doc.title);
  const auto body_tokens = tokenize_search_text(doc.body);
  const auto length = static_cast<std::uint32_t>(
      attachment ? body_tokens.size() : title_tokens.size() + body_tokens.size());

  std::optional<StemLanguage> language;
  if (length >= 5) language = stem_language_for(detector, doc.body);

  DocTermCounts counts;
  if (attachment) {
    add_token_terms(counts, body_tokens, false, language, true);
  } else {
    add_token_terms(counts, title_tokens, true, language, false);
    add_token_terms(counts, body_tokens, false, language, false);
  }

  const DocId id = index.next_doc++;
  for (auto& [term, term_counts] : counts) {
    auto it = index.terms.find(term);
    if (it == index.terms.end()) it = index.terms.emplace(std::move(term), Postings{}).first;
    it->second.emplace(id, term_counts);
  }
  std::optional<std::string> code;
  if (language) code = std::string(stem_language_code(*language));
  index.doc_ids[doc.key] = id;
  index.docs[id] = SearchDoc{std::move(doc.key), std::move(doc.title), length, std::move(code)};
  index.total_length += length;
}

void remove_document(SearchIndex& index, std::string_view key) {
  const auto found = index.doc_ids.find(std::string(key));
  if (found == index.doc_ids.end()) return;
  const DocId id = found->second;
  index.doc_ids.erase(found);
  if (auto doc = index.docs.find(id); doc != index.docs.end()) {
    index.total_length -= doc->second.length;
    index.docs.erase(doc);
  }
  for (auto it = index.terms.begin(); it != index.terms.end();) {
    it->second.erase(id);
    if (it->second.empty()) {
      it = index.terms.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {
bool is_attachment_key_of(std::string_view key, std::string_view note_id) {
  if (!is_attachment_key(key)) return false;
  return key.substr(kAttachmentPrefix.size() + kAttachmentIdLength + 1) == note_id;
}
}  // namespace

void remove_attachment_docs(SearchIndex& index, std::string_view note_id) {
  std::vector<std::string> keys;
  for (const auto& [key, id] : index.doc_ids)
    if (is_attachment_key_of(key, note_id)) keys.push_back(key);
  for (const auto& key : keys) remove_document(index, key);
}

void index_attachment_texts(SearchIndex& index, std::string_view note_id,
                            const std::vector<AttachmentText>& texts, const LanguageDetector& detector) {
  remove_attachment_docs(index, note_id);
  for (const auto& text : texts) {
    index_document(index, {attachment_doc_key(text.attachment_id, note_id), text.title, text.text},
                   detector);
  }
}

bool index_has_doc(const SearchIndex& index, std::string_view key) {
  return index.doc_ids.contains(std::string(key));
}

bool index_has_attachment_docs(const SearchIndex& index, std::string_view note_id) {
  for (const auto& [key, id] : index.doc_ids)
    if (is_attachment_key_of(key, note_id)) return true;
  return false;
}

float term_score(const SearchIndex& index, std::string_view term, DocId doc, float doc_length,
                 float avgdl, float doc_count, bool& in_title, bool& in_body) {
  const auto it = index.terms.find(term);
  if (it == index.terms.end()) return 0.0f;
  const auto df = static_cast<float>(it->second.size());
  if (df == 0.0f) return 0.0f;
  const auto posting = it->second.find(doc);
  if (posting == it->second.end()) return 0.0f;
  const auto [tc, bc] = posting->second;
  if (tc != 0) in_title = true;
  if (bc != 0) in_body = true;
  const float tf = 3.0f * static_cast<float>(tc) + static_cast<float>(bc);
  return bm25(tf, df, doc_length, avgdl, doc_count);
}

std::vector<ScoredDoc> score_query(const SearchIndex& index, const std::vector<TermGroup>& groups) {
  const std::size_t n = groups.size();
  if (n == 0 || index.docs.empty()) return {};
  const auto doc_count = static_cast<float>(index.docs.size());
  const float avgdl =
      index.total_length == 0 ? 1.0f : static_cast<float>(index.total_length) / doc_count;

  // Resolved terms per group; the last group holds its prefix expansion S.
  std::vector<std::vector<ResolvedTerm>> resolved(n);
  std::vector<std::vector<DocId>> sets(n);
  for (std::size_t g = 0; g + 1 < n; ++g) {
    std::vector<DocId> ids;
    for (const auto& term : groups[g]) {
      const auto it = index.terms.find(term);
      if (it == index.terms.end()) continue;
      resolved[g].push_back({it->first, &it->second});
      for (const auto& [id, counts] : it->second) ids.push_back(id);
    }
    sets[g] = unite(std::move(ids));
    if (sets[g].empty()) return {};
  }
  {
    std::set<std::string_view> expanded;
    for (const auto& prefix : groups[n - 1]) {
      for (auto it = index.terms.lower_bound(prefix);
           it != index.terms.end() && std::string_view(it->first).starts_with(prefix); ++it)
        expanded.insert(it->first);
    }
    std::vector<DocId> ids;
    for (const auto term : expanded) {
      const auto& postings = index.terms.find(term)->second;
      resolved[n - 1].push_back({term, &postings});
      for (const auto& [id, counts] : postings) ids.push_back(id);
    }
    sets[n - 1] = unite(std::move(ids));
    if (sets[n - 1].empty()) return {};
  }

  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sets[a].size() < sets[b].size(); });
  std::vector<DocId> candidates = sets[order[0]];
  for (std::size_t i = 1; i < n && !candidates.empty(); ++i) {
    std::vector<DocId> kept;
    const auto& other = sets[order[i]];
    std::set_intersection(candidates.begin(), candidates.end(), other.begin(), other.end(),
                          std::back_inserter(kept));
    candidates = std::move(kept);
  }
  if (candidates.empty()) return {};

  struct Candidate {
    const SearchDoc* doc = nullptr;
    std::vector<float> group_best;
    std::vector<std::pair<float, std::string_view>> recorded;
    bool in_title = false;
    bool in_body = false;
  };
  std::vector<Candidate> scored;
  scored.reserve(candidates.size());
  std::unordered_map<DocId, std::size_t> slot;
  slot.reserve(candidates.size());
  for (const DocId id : candidates) {
    const auto doc = index.docs.find(id);
    if (doc == index.docs.end()) continue;  // cannot arise; leave it out
    slot.emplace(id, scored.size());
    scored.push_back({&doc->second, std::vector<float>(n, 0.0f), {}, false, false});
  }

  // Each (term, candidate) pair with a posting, visited from the smaller side.
  auto visit = [&](std::size_t g, const ResolvedTerm& term, DocId id, const TermCounts& counts,
                   Candidate& c) {
    if (counts.title != 0) c.in_title = true;
    if (counts.body != 0) c.in_body = true;
    const float tf = 3.0f * static_cast<float>(counts.title) + static_cast<float>(counts.body);
    const float s = bm25(tf, static_cast<float>(term.postings->size()),
                         static_cast<float>(c.doc->length), avgdl, doc_count);
    (void)id;
    if (s > c.group_best[g]) c.group_best[g] = s;
    if (s > 0.0f) c.recorded.emplace_back(s, display_term(term.text));
  };
  for (std::size_t g = 0; g < n; ++g) {
    for (const auto& term : resolved[g]) {
      if (term.postings->size() <= scored.size()) {
        for (const auto& [id, counts] : *term.postings) {
          const auto at = slot.find(id);
          if (at != slot.end()) visit(g, term, id, counts, scored[at->second]);
        }
      } else {
        for (auto& [id, at] : slot) {
          const auto posting = term.postings->find(id);
          if (posting != term.postings->end()) visit(g, term, id, posting->second, scored[at]);
        }
      }
    }
  }

  std::vector<ScoredDoc> results;
  results.reserve(scored.size());
  for (auto& c : scored) {
    float score = 0.0f;
    for (const float best : c.group_best) score += best;
    std::stable_sort(c.recorded.begin(), c.recorded.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return a.second < b.second;
    });
    if (c.recorded.size() > kMaxHitTerms) c.recorded.resize(kMaxHitTerms);
    std::vector<std::string> terms;
    for (const auto& [s, text] : c.recorded)
      if (std::find(terms.begin(), terms.end(), text) == terms.end()) terms.emplace_back(text);
    results.push_back({c.doc->key, c.doc->title, std::move(terms), score, c.in_title, c.in_body});
  }
  std::sort(results.begin(), results.end(), [](const ScoredDoc& a, const ScoredDoc& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.key < b.key;
  });
  return results;
}

std::vector<ScoredDoc> exact_pass(const SearchIndex& index, std::string_view query) {
  return score_query(index, query_term_groups(query));
}

std::vector<ScoredDoc> folded_pass(const SearchIndex& index, std::string_view query) {
  return score_query(index, folded_term_groups(query_term_groups(query)));
}

SearchHit to_search_hit(ScoredDoc doc) {
  auto split = split_search_doc_key(doc.key);
  return {std::move(split.note_id), std::move(doc.title), std::move(doc.terms),
          std::move(split.attachment_id), doc.score, doc.in_title, doc.in_body};
}

}  // namespace zuvo::search
