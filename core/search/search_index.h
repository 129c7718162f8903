// In-memory full-text index over notes and attachment texts, ranked by BM25
// with titles weighted three times. Not synchronised: callers hold the
// search state's index lock.
#pragma once

#include <cstdint>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/search/language_detector.h"
#include "core/search/tokenizer.h"

namespace zuvo::search {

using DocId = std::uint32_t;

struct SearchDoc {
  std::string key;
  std::string title;
  std::uint32_t length = 0;
  std::optional<std::string> language;
  bool operator==(const SearchDoc&) const = default;
};

struct Posting {
  DocId id = 0;
  TermCounts counts;
  bool operator==(const Posting&) const = default;
};

// The documents of one term, kept sorted by document id so that candidate
// sets merge in one pass and a lookup is a binary search.
class Postings {
 public:
  using const_iterator = std::vector<Posting>::const_iterator;

  const TermCounts* find(DocId id) const;
  bool contains(DocId id) const { return find(id) != nullptr; }
  const TermCounts& at(DocId id) const;
  TermCounts& operator[](DocId id);
  void insert_or_assign(DocId id, TermCounts counts) { (*this)[id] = counts; }
  bool erase(DocId id);
  // Restores the order after bulk appends (decoding).
  void append_unsorted(DocId id, TermCounts counts) { items_.push_back({id, counts}); }
  void finish_appends();
  void reserve(std::size_t n) { items_.reserve(n); }

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const std::vector<Posting>& items() const noexcept { return items_; }
  bool operator==(const Postings&) const = default;

 private:
  std::vector<Posting> items_;
};

// The term dictionary: ordered by the terms' bytes for prefix walks, with a
// hash lookup beside it for exact terms. Beside them, each document's terms,
// so that taking a document out visits only its own postings (an edit must
// not cost a walk over the whole vault's vocabulary). Those lists are built
// on the first removal and kept by add_posting and remove_postings; any
// other change to the dictionary drops them until the next removal.
class TermDictionary {
 public:
  using Map = std::map<std::string, Postings, std::less<>>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  TermDictionary() = default;
  TermDictionary(const TermDictionary& other) : map_(other.map_) { rehash(); }
  TermDictionary& operator=(const TermDictionary& other) {
    if (this != &other) {
      map_ = other.map_;
      rehash();
      drop_doc_terms();
    }
    return *this;
  }
  // A map's nodes move with it, so the iterators of both side tables stay
  // good in the new owner.
  TermDictionary(TermDictionary&& other) noexcept
      : map_(std::move(other.map_)),
        lookup_(std::move(other.lookup_)),
        doc_terms_(std::move(other.doc_terms_)),
        doc_terms_ready_(std::exchange(other.doc_terms_ready_, false)) {
    other.clear_side_tables();
  }
  TermDictionary& operator=(TermDictionary&& other) noexcept {
    if (this != &other) {
      map_ = std::move(other.map_);
      lookup_ = std::move(other.lookup_);
      doc_terms_ = std::move(other.doc_terms_);
      doc_terms_ready_ = std::exchange(other.doc_terms_ready_, false);
      other.clear_side_tables();
    }
    return *this;
  }

  // Document `id`'s counts under `term`.
  void add_posting(std::string_view term, DocId id, TermCounts counts);
  // Document `id` out of every term, and the terms it leaves empty gone.
  void remove_postings(DocId id);

  iterator find(std::string_view term);
  const_iterator find(std::string_view term) const;
  bool contains(std::string_view term) const { return lookup_.contains(term); }
  const Postings& at(std::string_view term) const;
  Postings& operator[](std::string_view term);
  void insert_or_assign(std::string term, Postings postings);
  iterator erase(iterator it);
  std::size_t erase(std::string_view term);
  // Empties the dictionary, every term overwritten before its node is freed.
  void wipe_clear() noexcept;

  const_iterator lower_bound(std::string_view term) const { return map_.lower_bound(term); }
  iterator begin() noexcept { return map_.begin(); }
  iterator end() noexcept { return map_.end(); }
  const_iterator begin() const noexcept { return map_.begin(); }
  const_iterator end() const noexcept { return map_.end(); }
  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }

 private:
  void rehash();
  iterator node(std::string_view term);
  void build_doc_terms();
  void drop_doc_terms() noexcept;
  void clear_side_tables() noexcept;
  Map map_;
  std::unordered_map<std::string_view, iterator> lookup_;
  std::unordered_map<DocId, std::vector<iterator>> doc_terms_;
  bool doc_terms_ready_ = false;
};

struct SearchIndex {
  DocId next_doc = 0;
  std::unordered_map<DocId, SearchDoc> docs;
  std::unordered_map<std::string, DocId> doc_ids;
  TermDictionary terms;
  std::uint64_t total_length = 0;
  // Each note's attachment document keys, also in doc_ids: a note's
  // attachment documents are found without walking every document.
  std::unordered_map<std::string, std::vector<std::string>> attachment_keys;
};

// Empties the index, its titles and terms overwritten before their memory is
// freed: they are the vault's text.
void wipe_search_index(SearchIndex& index) noexcept;

struct AttachmentText {
  std::string attachment_id;  // 64 lowercase hex digits
  std::string title;
  std::string text;
  bool operator==(const AttachmentText&) const = default;
};

struct DocumentToIndex {
  std::string key;
  std::string title;
  std::string body;
};

struct ScoredDoc {
  std::string key;
  std::string title;
  std::vector<std::string> terms;  // at most 8, best first
  float score = 0;
  bool in_title = false;
  bool in_body = false;
};

struct SearchHit {
  std::string note_id;
  std::string title;
  std::vector<std::string> terms;
  std::optional<std::string> attachment_id;
  float score = 0;
  bool matched_title = false;
  bool matched_body = false;
};

inline constexpr std::size_t kMaxHitTerms = 8;

// "att:" + 64 lowercase hex digits + ":" + a non-empty note id.
bool is_attachment_key(std::string_view key);
// Files a document key added to doc_ids under its note when it is an
// attachment document's (insert_prepared does this itself).
void track_attachment_key(SearchIndex& index, std::string_view key);
std::string attachment_doc_key(std::string_view attachment_id, std::string_view note_id);

// Note id and attachment id of a document key.
struct SplitDocKey {
  std::string note_id;
  std::optional<std::string> attachment_id;
};
SplitDocKey split_search_doc_key(std::string_view key);

// A document's terms computed outside the index (pure; may run on any
// thread), then inserted: together the same as index_document.
struct PreparedDocument {
  std::string key;
  std::string title;
  std::uint32_t length = 0;
  std::optional<std::string> language;
  DocTermCounts counts;
};
PreparedDocument prepare_document(DocumentToIndex doc,
                                  const LanguageDetector& detector = system_language_detector());
void insert_prepared(SearchIndex& index, PreparedDocument doc);

// Indexes many documents in order, preparing them on up to `threads`
// threads; the result equals index_document on each in turn.
void index_documents(SearchIndex& index, std::vector<DocumentToIndex> docs,
                     const LanguageDetector& detector = system_language_detector(),
                     unsigned threads = 0);

void index_document(SearchIndex& index, DocumentToIndex doc,
                    const LanguageDetector& detector = system_language_detector());
void remove_document(SearchIndex& index, std::string_view key);
void remove_attachment_docs(SearchIndex& index, std::string_view note_id);
void index_attachment_texts(SearchIndex& index, std::string_view note_id,
                            const std::vector<AttachmentText>& texts,
                            const LanguageDetector& detector = system_language_detector());

bool index_has_doc(const SearchIndex& index, std::string_view key);
bool index_has_attachment_docs(const SearchIndex& index, std::string_view note_id);

// The ranked documents; only the first `limit` are built (the order of the
// whole list is the same).
std::vector<ScoredDoc> score_query(const SearchIndex& index, const std::vector<TermGroup>& groups,
                                   std::size_t limit = SIZE_MAX);
float term_score(const SearchIndex& index, std::string_view term, DocId doc, float doc_length,
                 float avgdl, float doc_count, bool& in_title, bool& in_body);

// The two passes without locking.
std::vector<ScoredDoc> exact_pass(const SearchIndex& index, std::string_view query,
                                  std::size_t limit = SIZE_MAX);
std::vector<ScoredDoc> folded_pass(const SearchIndex& index, std::string_view query,
                                   std::size_t limit = SIZE_MAX);

SearchHit to_search_hit(ScoredDoc doc);

}  // namespace zuvo::search
