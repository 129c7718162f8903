// The theme catalog merge: worked cases of its winner rules, then generated
// catalogs: the result does not depend on which side is local (but for full
// ties), merging a catalog with itself or again with an input changes
// nothing, and a deletion beats an edit of the same version.
#include <gtest/gtest.h>

#include <random>

#include "core/plugins/sync/planes/theme_merge.h"

namespace zuvo::sync {
namespace {

using themes::CustomThemes;
using themes::ThemeEntry;

ThemeEntry entry(uint64_t version, uint64_t updated, theme::Palette palette = {{"--bg", "#000"}},
                 std::optional<uint64_t> deleted = std::nullopt, uint64_t created = 1) {
  ThemeEntry e;
  e.version = version;
  e.updated_at = updated;
  e.created_at = created;
  e.palette = std::move(palette);
  e.deleted_at = deleted;
  return e;
}

TEST(ThemeMerge, WinnerRules) {
  const ThemeEntry live3 = entry(3, 10), deleted3 = entry(3, 10, {}, 20), edited4 = entry(4, 30, {{"--bg", "#123"}});
  struct Case {
    const char* what;
    ThemeEntry local, remote, expected;
  } cases[] = {
      {"a higher version wins, even over a deletion", deleted3, edited4, edited4},
      {"equal versions: the deletion wins (remote)", live3, deleted3, deleted3},
      {"equal versions: the deletion wins (local)", deleted3, live3, deleted3},
      {"both deleted: the later deletion", entry(2, 5, {}, 9), entry(2, 5, {}, 8), entry(2, 5, {}, 9)},
      {"both live: the later update", entry(1, 5), entry(1, 6), entry(1, 6)},
      {"both live, same update: the greater palette", entry(1, 5, {{"--bg", "#aaa"}}), entry(1, 5, {{"--bg", "#bbb"}}),
       entry(1, 5, {{"--bg", "#bbb"}})},
      {"a longer palette with the same start is greater", entry(1, 5, {{"--bg", "#a"}}),
       entry(1, 5, {{"--bg", "#a"}, {"--fg", "#b"}}), entry(1, 5, {{"--bg", "#a"}, {"--fg", "#b"}})},
      {"then the later creation", entry(1, 5, {{"--bg", "#a"}}, std::nullopt, 2),
       entry(1, 5, {{"--bg", "#a"}}, std::nullopt, 3), entry(1, 5, {{"--bg", "#a"}}, std::nullopt, 3)},
      {"no version counts as 0", entry(0, 1), entry(0, 2), entry(0, 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_themes({{"t", c.local}}, {{"t", c.remote}}).at("t"), c.expected) << c.what;
    EXPECT_EQ(merge_themes({{"t", c.remote}}, {{"t", c.local}}).at("t"), c.expected) << c.what << " (swapped)";
  }
  // Names on one side only are copied; identical sides give themselves.
  const CustomThemes local = {{"mine", live3}}, remote = {{"theirs", edited4}};
  EXPECT_EQ(merge_themes(local, remote), (CustomThemes{{"mine", live3}, {"theirs", edited4}}));
  EXPECT_EQ(merge_themes(remote, remote), remote);
  EXPECT_TRUE(merge_themes({}, {}).empty());
}

TEST(ThemeMerge, GeneratedCatalogsSettleAlikeOnBothDevices) {
  std::mt19937_64 rng(11205);
  auto below = [&](uint64_t n) { return rng() % n; };
  static const char* names[] = {"Ocean", "Forest", "Dusk", "ocean"};
  static const char* colours[] = {"#000", "#fff", "#123"};
  auto gen = [&] {
    CustomThemes c;
    for (uint64_t i = below(5); i > 0; --i) {
      ThemeEntry e;
      e.version = below(3);
      e.updated_at = below(3);
      e.created_at = below(2);
      if (below(3) == 0) e.deleted_at = below(3);
      else
        for (uint64_t k = below(3); k > 0; --k) e.palette["--c" + std::to_string(below(2))] = colours[below(3)];
      c[names[below(4)]] = e;
    }
    return c;
  };
  for (int i = 0; i < 1000; ++i) {
    const CustomThemes a = gen(), b = gen();
    const CustomThemes ab = merge_themes(a, b), ba = merge_themes(b, a);
    // Entries differing in a field the rules never look at would be full
    // ties; generated entries differ in compared fields only.
    ASSERT_EQ(ab, ba) << i;
    EXPECT_EQ(merge_themes(a, a), a);
    EXPECT_EQ(merge_themes(ab, a), ab);
    EXPECT_EQ(merge_themes(b, ab), ab);
    // A deletion beats a live entry of its version on both sides.
    CustomThemes d = a, live = b;
    d["Gone"] = entry(7, 1, {}, 1);
    live["Gone"] = entry(7, 99, {{"--bg", "#fff"}});
    EXPECT_TRUE(merge_themes(d, live).at("Gone").deleted_at);
    EXPECT_TRUE(merge_themes(live, d).at("Gone").deleted_at);
  }
}

}  // namespace
}  // namespace zuvo::sync
