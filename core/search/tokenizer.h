// Search text rules: word splitting, case folding, diacritic stripping,
// stemming and the terms that index and query sides derive from text.
// Pure functions; the stemmers keep one instance per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zuvo::search {

enum class StemLanguage : std::uint8_t { English, German, Turkish };

// Two-letter code kept in an indexed document ("en", "de", "tr").
std::string_view stem_language_code(StemLanguage language);
std::optional<StemLanguage> stem_language_from_code(std::string_view code);

// How many tokens of a document's title and body produced a term.
struct TermCounts {
  std::uint32_t title = 0;
  std::uint32_t body = 0;
  bool operator==(const TermCounts&) const = default;
};

using DocTermCounts = std::unordered_map<std::string, TermCounts>;

// Ordered distinct terms standing for one query word.
using TermGroup = std::vector<std::string>;

// Byte ranges [start, end) of the words of a UTF-8 text.
std::vector<std::pair<std::size_t, std::size_t>> split_words(std::string_view text);

// NFC, then the words as owned strings (case unchanged).
std::vector<std::string> tokenize_search_text(std::string_view text);

// Full Unicode lowercase with the final-sigma rule.
std::string lowered_form(std::string_view text);

// Turkish lowered form: I -> ı, İ -> i, other characters full lowercase.
std::string fold_search_text(std::string_view token);

// İ -> I, ı -> i, canonical decomposition, marks dropped, lowercase.
std::string strip_diacritics(std::string_view term);

// "~" followed by the stripped form.
std::string folded_alias(std::string_view stripped);

// Snowball stem of a lowercase word; empty when the stemmer gives nothing.
std::string stem_word(StemLanguage language, std::string_view lowered);

void add_term(DocTermCounts& counts, std::string_view term, bool in_title, bool also_plain);

void add_token_terms(DocTermCounts& counts, const std::vector<std::string>& tokens, bool in_title,
                     std::optional<StemLanguage> language, bool also_plain);

std::vector<TermGroup> query_term_groups(std::string_view query);
std::vector<TermGroup> folded_term_groups(const std::vector<TermGroup>& groups);

}  // namespace zuvo::search
