// Editing an index document by document (re-indexing, removing, copying,
// moving, rebuilding the folded aliases in between) leaves exactly the
// index that indexing the surviving documents afresh gives: no posting of a
// replaced or removed document stays behind, and no term is lost.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/search/persist/search_snapshot.h"
#include "core/search/search_index.h"

namespace zuvo::search {
namespace {

// The index as keys see it: term -> (document key, title count, body count),
// and the documents with their lengths; document ids left out, since they
// differ between the two ways of building.
using Shape = std::pair<std::map<std::string, std::set<std::tuple<std::string, uint32_t, uint32_t>>>,
                        std::map<std::string, uint32_t>>;

Shape shape_of(const SearchIndex& index) {
  Shape s;
  for (const auto& [term, postings] : index.terms) {
    auto& set = s.first[term];
    for (const auto& p : postings) set.emplace(index.docs.at(p.id).key, p.counts.title, p.counts.body);
  }
  for (const auto& [id, doc] : index.docs) s.second[doc.key] = doc.length;
  return s;
}

TEST(SearchIndexEdits, EditsLeaveTheIndexThatIndexingTheSurvivorsGives) {
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "caf\u00E9", "na\u00EFve",
                                          "\u00FCber", "stra\u00DFe", "river", "rivers", "running", "note"};
  std::mt19937 rng(21);
  const auto text = [&](size_t n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += words[rng() % words.size()] + (rng() % 5 ? " " : ".\n");
    return t;
  };
  std::map<std::string, DocumentToIndex> live;
  SearchIndex index;
  for (int step = 0; step < 600; ++step) {
    const std::string key = "0190a000-0000-7000-8000-" + std::to_string(100000000000 + rng() % 25);
    switch (rng() % 10) {
      case 0:
      case 1:
        remove_document(index, key);
        live.erase(key);
        break;
      case 2: {  // a copy goes on in place of the index
        SearchIndex copy = index;
        index = std::move(copy);
        break;
      }
      case 3: {  // and a moved one
        SearchIndex moved(std::move(index));
        index = SearchIndex{};
        index = std::move(moved);
        break;
      }
      case 4:
        rebuild_folded_aliases(index);
        break;
      default: {
        DocumentToIndex doc{key, text(1 + rng() % 4), text(rng() % 40)};
        live[key] = doc;
        index_document(index, doc);
      }
    }
    if (step % 50 != 49) continue;
    SearchIndex fresh;
    for (const auto& [k, doc] : live) index_document(fresh, doc);
    ASSERT_EQ(shape_of(index), shape_of(fresh)) << "after step " << step;
  }
}

}  // namespace
}  // namespace zuvo::search
