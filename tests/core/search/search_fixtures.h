// Shared helpers for the search tests.
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "core/search/language_detector.h"
#include "core/search/search_index.h"

namespace zuvo::search::testing {

// Answers one fixed language (or none) for every text.
class FixedDetector final : public LanguageDetector {
 public:
  explicit FixedDetector(std::optional<std::string> answer = std::nullopt) : answer_(std::move(answer)) {}
  std::optional<std::string> detect(std::string_view) const override { return answer_; }

 private:
  std::optional<std::string> answer_;
};

// The index's content without its document ids, which differ between two
// indexes built by different sequences of operations.
struct IndexView {
  std::map<std::string, std::tuple<std::string, std::uint32_t, std::optional<std::string>>> docs;
  std::map<std::string, std::map<std::string, std::pair<std::uint32_t, std::uint32_t>>> terms;
  std::uint64_t total_length = 0;
  bool operator==(const IndexView&) const = default;
};

inline IndexView view_of(const SearchIndex& index) {
  IndexView view;
  for (const auto& [id, doc] : index.docs) view.docs[doc.key] = {doc.title, doc.length, doc.language};
  for (const auto& [term, postings] : index.terms)
    for (const auto& [id, counts] : postings)
      view.terms[term][index.docs.at(id).key] = {counts.title, counts.body};
  view.total_length = index.total_length;
  return view;
}

inline std::string hex_id(char c) { return std::string(64, c); }

}  // namespace zuvo::search::testing
