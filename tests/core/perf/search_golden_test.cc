// The note search command over a fixed corpus gives exactly the recorded
// results: ids, titles, scores, fields and attachment ids, in order, for
// the exact, folded and default passes. The corpus is generated from a fixed
// seed with its own generator, so the file holds for every build.
//
// To record again after a deliberate change of the ranking rules, run the
// test with ZUVO_SEARCH_GOLDEN_WRITE=1 and review the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/plugins/notes/search_sync_core/search_sync.h"
#include "core/perf/search_corpus.h"
#include "core/search/search_fixtures.h"
#include "core/search/store_fixture.h"

namespace zuvo::store_test {
namespace {

using J = nlohmann::json;
using search::testing::Corpus;
using search::testing::make_corpus;

const std::string kGoldenPath = std::string(ZUVO_FIXTURES_DIR) + "/search/note_search_golden.jsonl";

std::string run_all(const Corpus& c) {
  StoreVaults v(std::string_view("search-golden"));
  const auto vault = v.make_vault(3);
  v.unlock(vault);
  search::SearchState state;
  search::SearchIndex index;
  search::index_documents(index, c.docs, search::testing::FixedDetector(std::string("en")), 1);
  search::install_search_index(state, std::move(index), std::nullopt);
  std::ostringstream out;
  for (const auto& q : c.queries) {
    for (const J& pass : {J("exact"), J("folded"), J(nullptr)}) {
      auto r = search::invoke_note_search(v.state, state, {{"query", q}, {"pass", pass}});
      EXPECT_TRUE(r.has_value()) << q;
      out << search::testing::golden_line(q, pass, r ? *r : nlohmann::ordered_json::array()) << '\n';
    }
  }
  return out.str();
}

TEST(SearchGolden, CommandResultsMatchTheRecordedRanking) {
  const std::string actual = run_all(make_corpus());
  if (std::getenv("ZUVO_SEARCH_GOLDEN_WRITE")) {
    std::ofstream(kGoldenPath, std::ios::binary) << actual;
    GTEST_SKIP() << "recorded " << kGoldenPath;
  }
  std::ifstream in(kGoldenPath, std::ios::binary);
  ASSERT_TRUE(in) << kGoldenPath;
  std::stringstream expected;
  expected << in.rdbuf();
  // Line by line, so a failure names the query.
  std::istringstream a(actual), e(expected.str());
  std::string la, le;
  std::size_t line = 0, limited = 0;
  while (std::getline(e, le)) {
    ++line;
    ASSERT_TRUE(std::getline(a, la)) << "missing line " << line;
    ASSERT_EQ(la, le) << "line " << line;
    if (J::parse(le)["hits"].size() == search::kNoteSearchMaxHits) ++limited;
  }
  EXPECT_FALSE(std::getline(a, la)) << "extra lines after " << line;
  // The corpus must exercise the cut at the hit limit.
  EXPECT_GT(limited, 20u);
}

}  // namespace
}  // namespace zuvo::store_test
