// In-memory full-text index over notes and attachment texts, ranked by BM25
// with titles weighted three times. Not synchronised: callers hold the
// search state's index lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

using Postings = std::unordered_map<DocId, TermCounts>;

struct SearchIndex {
  DocId next_doc = 0;
  std::unordered_map<DocId, SearchDoc> docs;
  std::unordered_map<std::string, DocId> doc_ids;
  std::map<std::string, Postings, std::less<>> terms;
  std::uint64_t total_length = 0;
};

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
std::string attachment_doc_key(std::string_view attachment_id, std::string_view note_id);

// Note id and attachment id of a document key.
struct SplitDocKey {
  std::string note_id;
  std::optional<std::string> attachment_id;
};
SplitDocKey split_search_doc_key(std::string_view key);

void index_document(SearchIndex& index, DocumentToIndex doc,
                    const LanguageDetector& detector = system_language_detector());
void remove_document(SearchIndex& index, std::string_view key);
void remove_attachment_docs(SearchIndex& index, std::string_view note_id);
void index_attachment_texts(SearchIndex& index, std::string_view note_id,
                            const std::vector<AttachmentText>& texts,
                            const LanguageDetector& detector = system_language_detector());

bool index_has_doc(const SearchIndex& index, std::string_view key);
bool index_has_attachment_docs(const SearchIndex& index, std::string_view note_id);

std::vector<ScoredDoc> score_query(const SearchIndex& index, const std::vector<TermGroup>& groups);
float term_score(const SearchIndex& index, std::string_view term, DocId doc, float doc_length,
                 float avgdl, float doc_count, bool& in_title, bool& in_body);

// The two passes without locking.
std::vector<ScoredDoc> exact_pass(const SearchIndex& index, std::string_view query);
std::vector<ScoredDoc> folded_pass(const SearchIndex& index, std::string_view query);

SearchHit to_search_hit(ScoredDoc doc);

}  // namespace zuvo::search
