// The in-memory BM25 full-text index over notes and attachment texts.
#include "core/search/search_index.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <cmath>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/thread_stack.h"
#include "protocol/wipe.h"

namespace zuvo::search {
namespace {

constexpr std::string_view kAttachmentPrefix = "att:";
constexpr std::size_t kAttachmentIdLength = 64;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Lets std::lower_bound search postings by bare id. Every search with it depends on the list being
// in ascending id order.
bool posting_before(const Posting& p, DocId id) { return p.id < id; }

// BM25 with k1 = 1.2 and b = 0.75; 2.2 is k1 + 1. The 1 added inside the logarithm keeps idf
// positive for a term found in every document: with 10 documents and df 10 it is about 0.05, with
// df 1 about 1.99. avgdl is a divisor and must not be zero.
float bm25(float tf, float df, float doc_length, float avgdl, float doc_count) {
  if (tf <= 0.0f) return 0.0f;
  const float idf = std::log((doc_count - df + 0.5f) / (df + 0.5f) + 1.0f);
  const float numerator = (2.2f * tf) * idf;
  const float norm = ((doc_length * 0.75f) / avgdl + 0.25f) * 1.2f;
  return numerator / (norm + tf);
}

// One title occurrence weighs as much as three in the body: title 1 and body 2 give 5.
float combined_tf(const TermCounts& c) {
  return 3.0f * static_cast<float>(c.title) + static_cast<float>(c.body);
}

// Removes the leading "~" that marks a folded alias, so hits show the plain form. An alias and its
// source term can then read the same, which is why score_query drops equal texts.
std::string_view display_term(std::string_view term) {
  if (!term.empty() && term.front() == '~') term.remove_prefix(1);
  return term;
}

// The note id starts at offset 69: 4 for the prefix, 64 for the attachment id, 1 for the colon.
// Call it only on a key that passed is_attachment_key, because substr throws when the offset lies
// beyond the end.
std::string_view attachment_note_of(std::string_view key) {
  return key.substr(kAttachmentPrefix.size() + kAttachmentIdLength + 1);
}

void untrack_attachment_key(SearchIndex& index, std::string_view key) {
  if (!is_attachment_key(key)) return;
  const auto it = index.attachment_keys.find(std::string(attachment_note_of(key)));
  if (it == index.attachment_keys.end()) return;
  std::erase(it->second, key);
  // An emptied list is removed with its entry, because index_has_attachment_docs looks only at
  // whether the entry exists.
  if (it->second.empty()) index.attachment_keys.erase(it);
}

}  // namespace

// --- Postings ---------------------------------------------------------------

const TermCounts* Postings::find(DocId id) const {
  const auto it = std::lower_bound(items_.begin(), items_.end(), id, posting_before);
  if (it == items_.end() || it->id != id) return nullptr;
  return &it->counts;
}

const TermCounts& Postings::at(DocId id) const {
  const auto* c = find(id);
  if (!c) throw std::out_of_range("no posting for document");
  return *c;
}

TermCounts& Postings::operator[](DocId id) {
  // insert_prepared hands out rising ids, so a new posting normally goes at the end without a
  // search. Other ids are inserted in place to keep the order. The returned reference lasts only
  // until the list next changes.
  if (items_.empty() || items_.back().id < id) return items_.emplace_back(Posting{id, {}}).counts;
  const auto it = std::lower_bound(items_.begin(), items_.end(), id, posting_before);
  if (it != items_.end() && it->id == id) return it->counts;
  return items_.insert(it, Posting{id, {}})->counts;
}

bool Postings::erase(DocId id) {
  const auto it = std::lower_bound(items_.begin(), items_.end(), id, posting_before);
  if (it == items_.end() || it->id != id) return false;
  items_.erase(it);
  return true;
}

// Restores the order and uniqueness that the binary searches need after postings were appended
// unchecked. The sort must be stable, so that among equal ids the last one appended comes last and
// wins: ids 5, 3, 5 become 3 and the second 5.
void Postings::finish_appends() {
  // Later duplicates replace earlier ones, as a map insertion would.
  std::stable_sort(items_.begin(), items_.end(),
                   [](const Posting& a, const Posting& b) { return a.id < b.id; });
  std::vector<Posting> unique;
  unique.reserve(items_.size());
  for (const auto& p : items_) {
    if (!unique.empty() && unique.back().id == p.id) {
      unique.back() = p;
    } else {
      unique.push_back(p);
    }
  }
  items_ = std::move(unique);
}

// --- TermDictionary -----------------------------------------------------------

void TermDictionary::rehash() {
  // lookup_ holds iterators into map_, so it has to be rebuilt when the map was filled or replaced
  // without going through node() or insert_or_assign(). Until then find() misses terms.
  lookup_.clear();
  lookup_.reserve(map_.size());
  for (auto it = map_.begin(); it != map_.end(); ++it) lookup_.emplace(it->first, it);
}

TermDictionary::iterator TermDictionary::find(std::string_view term) {
  // Goes through lookup_ instead of searching the ordered map, which is kept for the prefix scans
  // in score_query. Both tables must therefore gain and lose a term together.
  const auto it = lookup_.find(term);
  return it == lookup_.end() ? map_.end() : it->second;
}

TermDictionary::const_iterator TermDictionary::find(std::string_view term) const {
  const auto it = lookup_.find(term);
  return it == lookup_.end() ? map_.end() : const_iterator(it->second);
}

const Postings& TermDictionary::at(std::string_view term) const {
  const auto it = find(term);
  if (it == map_.end()) throw std::out_of_range("no such term");
  return it->second;
}

TermDictionary::iterator TermDictionary::node(std::string_view term) {
  if (auto it = find(term); it != map_.end()) return it;
  const auto it = map_.emplace(std::string(term), Postings{}).first;
  // Keyed from the string stored in the map and not from the argument, whose text need not outlive
  // this call.
  lookup_.emplace(it->first, it);
  return it;
}

Postings& TermDictionary::operator[](std::string_view term) {
  drop_doc_terms();  // the caller may add postings of its own
  return node(term)->second;
}

void TermDictionary::insert_or_assign(std::string term, Postings postings) {
  // Replacing a whole postings list changes which documents hold the term, so the table from
  // document to terms is dropped and built again when a removal needs it.
  drop_doc_terms();
  if (auto it = find(term); it != map_.end()) {
    it->second = std::move(postings);
    return;
  }
  const auto it = map_.emplace(std::move(term), std::move(postings)).first;
  lookup_.emplace(it->first, it);
}

TermDictionary::iterator TermDictionary::erase(iterator it) {
  drop_doc_terms();
  // Goes before the map erase, which destroys the string that names the lookup entry.
  lookup_.erase(std::string_view(it->first));
  return map_.erase(it);
}

void TermDictionary::add_posting(std::string_view term, DocId id, TermCounts counts) {
  const auto it = node(term);
  // Has to be read before the posting is stored. It keeps a term from being listed twice for one
  // document; remove_postings would otherwise reach an iterator it had already erased. While
  // doc_terms_ is not built nothing is noted, since building it later reads all postings.
  const bool fresh = !it->second.contains(id);
  it->second.insert_or_assign(id, counts);
  if (doc_terms_ready_ && fresh) doc_terms_[id].push_back(it);
}

void TermDictionary::remove_postings(DocId id) {
  // The first removal pays for one pass over all postings. Later ones visit just the terms of
  // their document, until a direct edit of the dictionary drops the table again.
  if (!doc_terms_ready_) build_doc_terms();
  const auto found = doc_terms_.find(id);
  if (found == doc_terms_.end()) return;
  // Each term is listed once, and a term is left empty only by its last
  // document, so no other list names a term erased here.
  for (const auto it : found->second) {
    it->second.erase(id);
    if (it->second.empty()) {
      lookup_.erase(std::string_view(it->first));
      map_.erase(it);
    }
  }
  doc_terms_.erase(found);
}

void TermDictionary::build_doc_terms() {
  doc_terms_.clear();
  for (auto it = map_.begin(); it != map_.end(); ++it)
    for (const auto& p : it->second) doc_terms_[p.id].push_back(it);
  doc_terms_ready_ = true;
}

void TermDictionary::drop_doc_terms() noexcept {
  if (!doc_terms_ready_) return;
  doc_terms_.clear();
  doc_terms_ready_ = false;
}

void TermDictionary::clear_side_tables() noexcept {
  map_.clear();
  lookup_.clear();
  doc_terms_.clear();
  doc_terms_ready_ = false;
}

void TermDictionary::wipe_clear() noexcept {
  // The side tables go first because they refer to nodes that the loop destroys.
  lookup_.clear();
  doc_terms_.clear();
  doc_terms_ready_ = false;
  while (!map_.empty()) {
    // Keys inside a map are const. Extracting the node gives a writable key, so the term can be
    // overwritten before its memory is released.
    auto node = map_.extract(map_.begin());
    wipe_string(node.key());
  }
}

void wipe_search_index(SearchIndex& index) noexcept {
  index.terms.wipe_clear();
  for (auto& [id, doc] : index.docs) wipe_string(doc.title);
  index = SearchIndex{};
}

std::size_t TermDictionary::erase(std::string_view term) {
  const auto it = find(term);
  if (it == map_.end()) return 0;
  erase(it);
  return 1;
}

// --- Keys -----------------------------------------------------------------------

bool is_attachment_key(std::string_view key) {
  if (!key.starts_with(kAttachmentPrefix)) return false;
  const auto rest = key.substr(kAttachmentPrefix.size());
  // The first colon must sit exactly after 64 characters, which also proves that the range checked
  // next exists. Later colons belong to the note id and are allowed.
  if (rest.find(':') != kAttachmentIdLength) return false;
  if (!std::all_of(rest.begin(), rest.begin() + kAttachmentIdLength, is_lower_hex)) return false;
  // A key that ends at the colon names no note and is refused.
  return rest.size() > kAttachmentIdLength + 1;
}

void track_attachment_key(SearchIndex& index, std::string_view key) {
  if (!is_attachment_key(key)) return;
  auto& keys = index.attachment_keys[std::string(attachment_note_of(key))];
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.emplace_back(key);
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
  // Whatever is not a well-formed attachment key comes back whole as a note id, even if it begins
  // with "att:".
  if (!is_attachment_key(key)) return {std::string(key), std::nullopt};
  const auto id = key.substr(kAttachmentPrefix.size(), kAttachmentIdLength);
  const auto note = key.substr(kAttachmentPrefix.size() + kAttachmentIdLength + 1);
  return {std::string(note), std::string(id)};
}

// --- Indexing -------------------------------------------------------------------

PreparedDocument prepare_document(DocumentToIndex doc, const LanguageDetector& detector) {
  // Works on its own arguments and touches no index, which is what lets index_documents run it on
  // several threads. The key is examined before it is moved into the result.
  PreparedDocument p;
  const bool attachment = is_attachment_key(doc.key);
  const auto title_tokens = tokenize_search_text(doc.title);
  const auto body_tokens = tokenize_search_text(doc.body);
  // Must agree with the terms added below: an attachment's title is kept for display but not
  // indexed, so it does not count towards the length either.
  p.length = static_cast<std::uint32_t>(attachment ? body_tokens.size()
                                                   : title_tokens.size() + body_tokens.size());
  std::optional<StemLanguage> language;
  // With fewer than five tokens no language is detected and the terms are added with none.
  // Detection reads the body alone, even when the title supplied most of the tokens.
  if (p.length >= 5) language = stem_language_for(detector, doc.body);
  if (attachment) {
    add_token_terms(p.counts, body_tokens, false, language, true);
  } else {
    add_token_terms(p.counts, title_tokens, true, language, false);
    add_token_terms(p.counts, body_tokens, false, language, false);
  }
  if (language) p.language = std::string(stem_language_code(*language));
  p.key = std::move(doc.key);
  p.title = std::move(doc.title);
  return p;
}

void insert_prepared(SearchIndex& index, PreparedDocument doc) {
  // Indexing a key again replaces its document; without this the old postings and length would
  // stay behind under the old id.
  remove_document(index, doc.key);
  // A fresh, rising id lets each posting be appended to its list. The key is moved from in the
  // last statement, after doc_ids and the attachment table have used it.
  const DocId id = index.next_doc++;
  for (auto& [term, counts] : doc.counts) index.terms.add_posting(term, id, counts);
  index.doc_ids[doc.key] = id;
  track_attachment_key(index, doc.key);
  index.total_length += doc.length;
  index.docs[id] = SearchDoc{std::move(doc.key), std::move(doc.title), doc.length, std::move(doc.language)};
}

void index_document(SearchIndex& index, DocumentToIndex doc, const LanguageDetector& detector) {
  insert_prepared(index, prepare_document(std::move(doc), detector));
}

void index_documents(SearchIndex& index, std::vector<DocumentToIndex> docs,
                     const LanguageDetector& detector, unsigned threads) {
  // hardware_concurrency may report 0, hence the lower bound of 1.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  // No more threads than documents: three documents use at most three, and an empty list gives 0
  // and takes the serial branch.
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, docs.size()));
  std::vector<PreparedDocument> prepared(docs.size());
  if (threads <= 1) {
    for (std::size_t i = 0; i < docs.size(); ++i) prepared[i] = prepare_document(std::move(docs[i]), detector);
  } else {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        // The shared counter gives each index to one worker, so the workers write separate slots
        // and need no lock. The detector, however, is called from several threads at once.
        for (std::size_t i = next++; i < docs.size(); i = next++)
          prepared[i] = prepare_document(std::move(docs[i]), detector);
        // The C library keeps an ended thread's stack for the next thread.
        discard_stack_below_caller();
      });
    }
    for (auto& w : workers) w.join();
  }
  // Insertion is serial and in input order, so document ids, and which of two equal keys wins, do
  // not depend on thread timing.
  for (auto& p : prepared) insert_prepared(index, std::move(p));
}

void remove_document(SearchIndex& index, std::string_view key) {
  const auto found = index.doc_ids.find(std::string(key));
  if (found == index.doc_ids.end()) return;
  // The id is copied and the attachment key untracked before the erase, because both are read from
  // the entry that goes away.
  const DocId id = found->second;
  untrack_attachment_key(index, found->first);
  index.doc_ids.erase(found);
  if (auto doc = index.docs.find(id); doc != index.docs.end()) {
    index.total_length -= doc->second.length;
    index.docs.erase(doc);
  }
  index.terms.remove_postings(id);
}

void remove_attachment_docs(SearchIndex& index, std::string_view note_id) {
  const auto it = index.attachment_keys.find(std::string(note_id));
  if (it == index.attachment_keys.end()) return;
  // A copy, because remove_document takes each key out of this very list and erases the entry with
  // the last one.
  const std::vector<std::string> keys = it->second;
  for (const auto& key : keys) remove_document(index, key);
}

void index_attachment_texts(SearchIndex& index, std::string_view note_id,
                            const std::vector<AttachmentText>& texts, const LanguageDetector& detector) {
  // The given texts replace the note's whole set, so an empty list just removes what was there.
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
  return index.attachment_keys.contains(std::string(note_id));
}

// --- Ranking --------------------------------------------------------------------

float term_score(const SearchIndex& index, std::string_view term, DocId doc, float doc_length,
                 float avgdl, float doc_count, bool& in_title, bool& in_body) {
  const auto it = index.terms.find(term);
  if (it == index.terms.end()) return 0.0f;
  const auto df = static_cast<float>(it->second.size());
  if (df == 0.0f) return 0.0f;
  const TermCounts* counts = it->second.find(doc);
  if (!counts) return 0.0f;
  // The flags are raised and never cleared, so a caller can gather them over several terms but
  // must set them to false first.
  if (counts->title != 0) in_title = true;
  if (counts->body != 0) in_body = true;
  return bm25(combined_tf(*counts), df, doc_length, avgdl, doc_count);
}

namespace {

// Borrows the term text and postings from the index, which must not change while these are in use.
struct ResolvedTerm {
  std::string_view text;
  const Postings* postings;
};

// Sorted, distinct document ids of several postings lists.
std::vector<DocId> union_of(const std::vector<ResolvedTerm>& terms) {
  // A single postings list is already sorted and distinct, so its ids are copied without the sort
  // below.
  if (terms.size() == 1) {
    std::vector<DocId> ids;
    ids.reserve(terms[0].postings->size());
    for (const auto& p : *terms[0].postings) ids.push_back(p.id);
    return ids;
  }
  std::size_t total = 0;
  for (const auto& t : terms) total += t.postings->size();
  std::vector<DocId> ids;
  ids.reserve(total);
  for (const auto& t : terms)
    for (const auto& p : *t.postings) ids.push_back(p.id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Calls f(candidate index, counts) for every candidate with a posting.
template <typename F>
void for_each_match(const std::vector<DocId>& candidates, const Postings& postings, F&& f) {
  const auto& items = postings.items();
  // Candidates must be ascending. When postings far outnumber them, each is found by a binary
  // search that resumes where the last one ended; otherwise both lists are walked side by side.
  // With 10 candidates, 1000 postings are searched and 50 are walked.
  if (items.size() > 8 * candidates.size()) {
    auto from = items.begin();
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      from = std::lower_bound(from, items.end(), candidates[c], posting_before);
      if (from == items.end()) return;
      if (from->id == candidates[c]) f(c, from->counts);
    }
    return;
  }
  std::size_t c = 0;
  for (const auto& p : items) {
    while (c < candidates.size() && candidates[c] < p.id) ++c;
    if (c == candidates.size()) return;
    if (candidates[c] == p.id) f(c, p.counts);
  }
}

}  // namespace

// A document must match every group, by at least one term of each. Terms of the earlier groups
// match exactly, those of the last as prefixes. Id sets are intersected first, so that scoring
// touches only documents that qualify.
std::vector<ScoredDoc> score_query(const SearchIndex& index, const std::vector<TermGroup>& groups,
                                   std::size_t limit) {
  const std::size_t n = groups.size();
  // A limit of 0 must end here, because the ranking below reads the top of a heap that holds at
  // least one entry.
  if (n == 0 || index.docs.empty() || limit == 0) return {};
  const auto doc_count = static_cast<float>(index.docs.size());
  // If no document has any length the average is taken as 1, as bm25 divides by it.
  const float avgdl =
      index.total_length == 0 ? 1.0f : static_cast<float>(index.total_length) / doc_count;

  // Each group's terms; the last group holds the prefix expansion S.
  std::vector<std::vector<ResolvedTerm>> resolved(n);
  for (std::size_t g = 0; g + 1 < n; ++g) {
    for (const auto& term : groups[g]) {
      const auto it = index.terms.find(term);
      if (it != index.terms.end()) resolved[g].push_back({it->first, &it->second});
    }
    // One group without a known term already makes the intersection empty.
    if (resolved[g].empty()) return {};
  }
  {
    // Prefixes can overlap: "ca" and "cat" both reach "cats", which the set keeps once.
    std::set<std::string_view> expanded;
    for (const auto& prefix : groups[n - 1]) {
      // Terms sharing a prefix are neighbours in the ordered map, so the scan starts at the first
      // term not below the prefix and stops at the first that lacks it.
      for (auto it = index.terms.lower_bound(prefix);
           it != index.terms.end() && std::string_view(it->first).starts_with(prefix); ++it)
        expanded.insert(it->first);
    }
    for (const auto term : expanded) resolved[n - 1].push_back({term, &index.terms.at(term)});
    if (resolved[n - 1].empty()) return {};
  }

  std::vector<std::vector<DocId>> sets(n);
  for (std::size_t g = 0; g < n; ++g) sets[g] = union_of(resolved[g]);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Starting from the smallest set keeps the intermediate results small and lets the loop stop
  // early once nothing is left.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sets[a].size() < sets[b].size(); });
  std::vector<DocId> candidates = std::move(sets[order[0]]);
  for (std::size_t i = 1; i < n && !candidates.empty(); ++i) {
    std::vector<DocId> kept;
    const auto& other = sets[order[i]];
    std::set_intersection(candidates.begin(), candidates.end(), other.begin(), other.end(),
                          std::back_inserter(kept));
    candidates = std::move(kept);
  }
  // A posting without a document cannot arise; leave such a candidate out.
  std::vector<const SearchDoc*> docs;
  docs.reserve(candidates.size());
  {
    // Compacts in place: kept never passes the read position, and candidates[c] and docs[c] stay a
    // pair, on which all later indexing relies.
    std::size_t kept = 0;
    for (const DocId id : candidates) {
      const auto doc = index.docs.find(id);
      if (doc == index.docs.end()) continue;
      candidates[kept++] = id;
      docs.push_back(&doc->second);
    }
    candidates.resize(kept);
  }
  if (candidates.empty()) return {};
  const std::size_t m = candidates.size();

  // Best term score per group and candidate; the score is their sum in group order.
  std::vector<float> best(n * m, 0.0f);
  for (std::size_t g = 0; g < n; ++g) {
    float* row = best.data() + g * m;
    for (const auto& term : resolved[g]) {
      const auto df = static_cast<float>(term.postings->size());
      for_each_match(candidates, *term.postings, [&](std::size_t c, const TermCounts& counts) {
        const float s = bm25(combined_tf(counts), df, static_cast<float>(docs[c]->length), avgdl, doc_count);
        // Within a group only the best term counts, so several forms of one query word do not add
        // up. Scores 1.2 and 0.8 in one group give 1.2; a second group with 0.5 makes 1.7.
        if (s > row[c]) row[c] = s;
      });
    }
  }
  std::vector<float> scores(m, 0.0f);
  for (std::size_t g = 0; g < n; ++g)
    for (std::size_t c = 0; c < m; ++c) scores[c] += best[g * m + c];

  // The best `limit` in a bounded heap whose top is the worst kept; the order
  // is total (keys are distinct), so the kept set and order are those of a
  // full sort.
  auto better = [&](std::size_t a, std::size_t b) {
    if (scores[a] != scores[b]) return scores[a] > scores[b];
    return docs[a]->key < docs[b]->key;
  };
  const std::size_t kept = std::min(limit, m);
  std::vector<std::size_t> ranked;
  ranked.reserve(kept);
  for (std::size_t c = 0; c < m; ++c) {
    if (ranked.size() < kept) {
      ranked.push_back(c);
      std::push_heap(ranked.begin(), ranked.end(), better);
    } else if (better(c, ranked.front())) {
      // pop_heap moves the worst kept entry to the back, where the better candidate overwrites it.
      std::pop_heap(ranked.begin(), ranked.end(), better);
      ranked.back() = c;
      std::push_heap(ranked.begin(), ranked.end(), better);
    }
  }
  // Sorted by better, the entries end up best first.
  std::sort_heap(ranked.begin(), ranked.end(), better);

  // Matched terms and fields only for the documents handed back.
  std::vector<ScoredDoc> results;
  results.reserve(kept);
  std::vector<std::pair<float, std::string_view>> recorded;
  for (const std::size_t c : ranked) {
    const DocId id = candidates[c];
    const auto dl = static_cast<float>(docs[c]->length);
    bool in_title = false, in_body = false;
    recorded.clear();
    for (std::size_t g = 0; g < n; ++g) {
      for (const auto& term : resolved[g]) {
        const TermCounts* counts = term.postings->find(id);
        if (!counts) continue;
        if (counts->title != 0) in_title = true;
        if (counts->body != 0) in_body = true;
        const float s = bm25(combined_tf(*counts), static_cast<float>(term.postings->size()), dl, avgdl,
                             doc_count);
        if (s > 0.0f) recorded.emplace_back(s, display_term(term.text));
      }
    }
    std::sort(recorded.begin(), recorded.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      // Equal scores fall back to the text, so the listed terms come out in the same order each
      // time.
      return a.second < b.second;
    });
    // The cut comes before equal texts are merged, so a hit may list fewer than kMaxHitTerms
    // terms.
    if (recorded.size() > kMaxHitTerms) recorded.resize(kMaxHitTerms);
    std::vector<std::string> terms;
    for (const auto& [s, text] : recorded)
      if (std::find(terms.begin(), terms.end(), text) == terms.end()) terms.emplace_back(text);
    results.push_back({docs[c]->key, docs[c]->title, std::move(terms), scores[c], in_title, in_body});
  }
  return results;
}

std::vector<ScoredDoc> exact_pass(const SearchIndex& index, std::string_view query, std::size_t limit) {
  return score_query(index, query_term_groups(query), limit);
}

std::vector<ScoredDoc> folded_pass(const SearchIndex& index, std::string_view query, std::size_t limit) {
  // Folds the groups that exact_pass would use, so both passes split the query the same way.
  return score_query(index, folded_term_groups(query_term_groups(query)), limit);
}

SearchHit to_search_hit(ScoredDoc doc) {
  // An attachment's hit is reported under its note, with the attachment id beside it; for a note
  // that id is empty.
  auto split = split_search_doc_key(doc.key);
  return {std::move(split.note_id), std::move(doc.title), std::move(doc.terms),
          std::move(split.attachment_id), doc.score, doc.in_title, doc.in_body};
}

}  // namespace zuvo::search
