// The layout records read from command arguments (object and array forms,
// refusals) and written for prefs_read (member order, omissions).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/prefs/document.h"
#include "core/plugins/prefs/layout_records.h"
#include "core/plugins/prefs/view.h"

namespace zuvo::prefs {
namespace {

using json = nlohmann::json;

// Reduces a result to one comparable string, "ok" or the refusal's text, so a table of inputs can
// be checked with EXPECT_EQ. The value itself is dropped; tests that care about it dereference the
// result instead.
template <typename R>
std::string outcome(const R& r) {
  return r ? "ok" : r.error();
}

TEST(LayoutRecords, EditorLayoutRangesAndForms) {
  const auto layout = [](const std::string& text) { return read_editor_layout(json::parse(text)); };
  // Members may come in any order and the unknown "x" is ignored. The widths 0 and 4294967295 are
  // the two ends of the u32 range. The expected record is built as left_width, right_width,
  // left_collapsed, right_collapsed.
  EXPECT_EQ(*layout(R"({"right_collapsed":true,"left_width":0,"right_width":4294967295,"left_collapsed":false,"x":1})"),
            (EditorLayout{0, 4294967295u, false, true}));
  // The array form binds by position in that same order, so 240 is left_width and the final true
  // is right_collapsed.
  EXPECT_EQ(*layout("[240, 320, false, true]"), (EditorLayout{240, 320, false, true}));
  // Messages are compared word for word. 4294967296 is one past the u32 maximum and must be quoted
  // as given, not wrapped to 0. A null member is a type error, distinct from a missing one, and a
  // short array is refused by its length.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"left_width":-1,"right_width":1,"left_collapsed":false,"right_collapsed":false})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"left_width":1.5,"right_width":1,"left_collapsed":false,"right_collapsed":false})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"left_width":4294967296,"right_width":1,"left_collapsed":false,"right_collapsed":false})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"left_width":1,"right_width":1,"left_collapsed":false})", "missing field `right_collapsed`"},
      {R"({"left_width":null,"right_width":1,"left_collapsed":false,"right_collapsed":false})",
       "invalid type: null, expected u32"},
      {"[240, 320, false]", "invalid length 3, expected struct EditorLayout with 4 elements"},
  };
  for (const auto& [text, want] : refused) EXPECT_EQ(outcome(layout(text)), want) << text;
}

TEST(LayoutRecords, HomeCardsDefaultsOptionsAndOutput) {
  // Only id and kind are required: an absent span reads as 1 and absent options as an empty list.
  auto card = read_home_card(json::parse(R"({"id":"c","kind":"recent"})"));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->span, 1);
  EXPECT_TRUE(card->options.empty());
  // All four positions are filled here. The options come back ordered by key, a before b, because
  // nlohmann::json already sorts object members while parsing.
  auto ordered = read_home_card(json::parse(R"(["c","k",3,{"b":"2","a":"1"}])"));
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->options, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(outcome(read_home_card(json::parse(R"({"id":"c","kind":"k","options":{"a":1}})"))),
            "invalid type: integer `1`, expected a string");
  // 256 is one past the largest u8, 255.
  EXPECT_EQ(outcome(read_home_card(json::parse(R"({"id":"c","kind":"k","span":256})"))),
            "invalid value: integer `256`, expected u8");
  // The array form may stop after kind, since span and options have defaults, but not earlier.
  EXPECT_EQ(outcome(read_home_card(json::parse(R"(["c"])"))), "invalid length 1, expected struct HomeCard with 2 to 4 elements");
  // The default span stands in for an absent member only; an explicit null is refused.
  EXPECT_EQ(outcome(read_home_card(json::parse(R"({"id":"c","kind":"k","span":null})"))), "invalid type: null, expected u8");
  // Read but refused when the list is set: span 0 or 5.
  EXPECT_TRUE(read_home_card(json::parse(R"({"id":"c","kind":"k","span":0})")));

  Prefs p = default_prefs();
  // home_cards is optional and is written as null while unset, whereas color_groups is a plain
  // list that starts as [].
  EXPECT_NE(serialize_prefs_json(p).find(R"("home_cards":null)"), std::string::npos);
  EXPECT_NE(serialize_prefs_json(p).find(R"("color_groups":[])"), std::string::npos);
  // The first card has no options, so that member is left out of its output, while its span is
  // written even though 1 is the default.
  p.home_cards = std::vector<HomeCard>{*card, *ordered};
  EXPECT_NE(serialize_prefs_json(p).find(
                R"("home_cards":[{"id":"c","kind":"recent","span":1},{"id":"c","kind":"k","span":3,"options":{"a":"1","b":"2"}}])"),
            std::string::npos);
  // A list that is set but empty must stay distinguishable from an unset one: [] here, null above.
  p.home_cards = std::vector<HomeCard>{};
  EXPECT_NE(serialize_prefs_json(p).find(R"("home_cards":[])"), std::string::npos);
}

TEST(LayoutRecords, ColorGroupsThemeAndMutations) {
  auto group = read_color_group(json::parse(R"({"filter":{"tag":"x","kind":"hasTag"},"id":"g","name":"N","color":"#f00","enabled":true})"));
  ASSERT_TRUE(group);
  EXPECT_EQ(group->filter, FilterNode::has_tag("x"));
  // The positions are id, name, color, enabled, filter.
  EXPECT_TRUE(read_color_group(json::parse(R"(["g","N","#f00",false,{"kind":"all"}])")));
  EXPECT_EQ(outcome(read_color_group(json::parse(R"({"id":"g","name":"N","color":"#f00","filter":{"kind":"all"}})"))),
            "missing field `enabled`");
  // No number stands in for a boolean, and the check above shows that enabled has no default
  // either.
  EXPECT_EQ(outcome(read_color_group(json::parse(R"({"id":"g","name":"N","color":"#f00","enabled":1,"filter":{"kind":"all"}})"))),
            "invalid type: integer `1`, expected a boolean");
  Prefs p = default_prefs();
  p.color_groups = {*group};
  // The nested filter is written last in the group, with its kind ahead of its tag.
  EXPECT_NE(serialize_prefs_json(p).find(
                R"("color_groups":[{"id":"g","name":"N","color":"#f00","enabled":true,"filter":{"kind":"hasTag","tag":"x"}}])"),
            std::string::npos);

  EXPECT_EQ(*read_theme_choice(json("amoled")), ThemeChoice::Amoled);
  // A choice may also be an object whose single key is the variant and whose value is null.
  EXPECT_EQ(*read_theme_choice(json::parse(R"({"dark":null})")), ThemeChoice::Dark);
  // JSON null is a successful read of no choice: the star unwraps the result, and the optional
  // inside it is empty.
  EXPECT_EQ(*read_theme_choice(json(nullptr)), std::nullopt);
  EXPECT_EQ(outcome(read_theme_choice(json("Dark"))), "unknown variant `Dark`, expected one of `light`, `dark`, `amoled`");

  auto empty = read_set_mutation(json::object());
  ASSERT_TRUE(empty);
  // Each list may be left out, so an empty object equals a default-built mutation.
  EXPECT_EQ(*empty, SetMutation{});
  EXPECT_EQ(outcome(read_set_mutation(json::parse(R"({"add":"a"})"))), "invalid type: string \"a\", expected a sequence");
  auto snake = read_set_mutation(json::parse(R"({"add_unless_removed":["x"],"add":["a","a"]})"));
  ASSERT_TRUE(snake);
  // The snake_case spelling counts as an unknown member and is ignored, so the list stays empty
  // without an error. Repeated entries in add are kept as given.
  EXPECT_TRUE(snake->add_unless_removed.empty());
  EXPECT_EQ(snake->add, (std::vector<std::string>{"a", "a"}));
  // By position the fifth list holds the prefix renames, each one a from/to pair that may itself
  // be an array.
  auto arr = read_set_mutation(json::parse(R"([["a"],[],[],[],[["from/","to/"]]])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->rename_prefix, (std::vector<PrefixRename>{{"from/", "to/"}}));
  // Leaving a list out is fine, but null is not accepted in its place.
  EXPECT_EQ(outcome(read_set_mutation(json::parse(R"({"remove":null})"))), "invalid type: null, expected a sequence");
  EXPECT_EQ(outcome(read_set_mutation(json::parse(R"({"renamePrefix":[{"from":"a"}]})"))), "missing field `to`");
}

}  // namespace
}  // namespace zuvo::prefs
