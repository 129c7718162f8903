// The note search reply built as a value is the reply read back from its
// text form: the same keys in the same order, integral scores as integers,
// others as the shortest float text, and invalid UTF-8 replaced alike.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>

#include "core/plugins/notes/search_sync_core/note_search.h"

namespace zuvo::search {
namespace {

TEST(SearchReply, ValueEqualsTheTextReadBack) {
  std::vector<SearchHit> hits;
  const float scores[] = {0.0f,     -0.0f,    1.0f,     3.0f,    2.5f,     5.877771f, 1e-7f, 1e12f,
                          3.4e38f,  -2.0f,    0.1f,     16777216.0f,
                          std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  const char* titles[] = {"", "plain", "quote \" and \\ slash", "caf\u00E9", "bad \xff byte", "\xc3", "tab\tnew\nline"};
  std::size_t i = 0;
  for (const float s : scores) {
    SearchHit h;
    h.note_id = "0190a000-0000-7000-8000-00000000000" + std::to_string(i % 10);
    h.title = titles[i % std::size(titles)];
    h.score = s;
    h.matched_title = i % 2 == 0;
    h.matched_body = i % 3 == 0;
    if (i % 4 == 1) h.attachment_id = std::string(64, 'b');
    hits.push_back(h);
    ++i;
  }
  const auto value = search_hits_json(hits);
  const auto read_back = nlohmann::ordered_json::parse(serialize_search_hits(hits));
  EXPECT_EQ(value, read_back);
  EXPECT_EQ(value.dump(), read_back.dump());
  EXPECT_EQ(search_hits_json({}).dump(), "[]");
}

}  // namespace
}  // namespace zuvo::search
