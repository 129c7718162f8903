// A folder set after a prefix rename holds each folder key once, the first
// entry of a key staying wherever the later ones stand.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/set_mutation.h"

namespace zuvo::prefs {
namespace {

TEST(FolderSetRename, EachFolderKeyIsKeptOnceInTheSetsOrder) {
  struct Case {
    std::vector<std::string> before;
    std::vector<PrefixRename> renames;
    std::vector<std::string> after;
  } cases[] = {
      // The moved entry meets a later one that is not its neighbour.
      {{"a/b", "c", "x/b"}, {{"a", "x"}}, {"x/b/", "c"}},
      {{"x/b", "c", "a/b"}, {{"a", "x"}}, {"x/b", "c"}},
      {{"a", "k", "x", "m"}, {{"a", "x"}}, {"x/", "k", "m"}},
      {{"A", "a/B", "ab"}, {{"a", "x"}}, {"x/", "x/b/", "ab"}},
      {{"a/b", "x/b"}, {{"a", "x"}}, {"x/b/"}},
      {{"a/x", "q", "b/x"}, {{"a", "c"}, {"b", "c"}}, {"c/x/", "q"}},
      // To the top level: the folder's own entry becomes the empty text.
      {{"a", "a/b", "b"}, {{"a", ""}}, {"", "b/"}},
      // Nothing moves: duplicates the set already held are not the rename's.
      {{"a", "c"}, {{"z", "x"}}, {"a", "c"}},
      {{"a", "c"}, {{"", "x"}}, {"a", "c"}},
  };
  for (const Case& c : cases) {
    Prefs p;
    p.deliberate_folders = c.before;
    SetMutation m;
    m.rename_prefix = c.renames;
    EXPECT_EQ(apply_set_mutation(p, "deliberate_folders", m), 0u);
    EXPECT_EQ(p.deliberate_folders, c.after) << ::testing::PrintToString(c.before);
  }
}

}  // namespace
}  // namespace zuvo::prefs
