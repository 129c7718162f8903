// The restore options' "on_collision": a string or a one-key map to null.
#include <gtest/gtest.h>

#include "desktop/plugins/backup/restore.h"

namespace zuvo::desktop::backup {
namespace {

// Runs parse_restore_options on option records in both shapes it takes, an object with named
// fields and an array of fields by position, and checks the collision intent, the salvage flag and
// the refusals. No program is started: each case is one call whose result converts to false on
// refusal.
TEST(ImportCollisionIntent, StringAndMapFormsAgreeAndTheRestIsRefused) {
  auto parse = [](const Json& options) { return parse_restore_options(&options); };
  auto as_string = parse(Json{{"on_collision", "replace-existing"}});
  auto as_map = parse(Json{{"on_collision", {{"replace-existing", nullptr}}}});
  ASSERT_TRUE(as_string) << as_string.error();
  ASSERT_TRUE(as_map) << as_map.error();
  EXPECT_EQ(as_string->collision_intent, as_map->collision_intent);
  EXPECT_TRUE(as_map->collision_intent);
  auto none = parse(Json{{"on_collision", nullptr}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->collision_intent);
  EXPECT_FALSE(none->salvage);
  // In order: a map value other than null, two keys, a number, wrong letter case and an unknown
  // word.
  const std::vector<Json> refused = {
      Json{{"on_collision", {{"replace-existing", true}}}},
      Json{{"on_collision", {{"keep-both", nullptr}, {"replace-existing", nullptr}}}},
      Json{{"on_collision", 3}},
      Json{{"on_collision", "Keep-Both"}},
      Json{{"on_collision", {{"merge", nullptr}}}},
  };
  for (const auto& options : refused) EXPECT_FALSE(parse(options)) << options.dump();
}

TEST(ImportCollisionIntent, TheOptionsAsAnArrayOfTheirFieldsInOrder) {
  struct Case {
    Json options;
    bool decodes;
    bool intent;
    bool salvage;
  };
  // Position 0 is the collision choice and position 1 the salvage flag; fields left off the end
  // keep false. So [null, true] gives no intent with salvage on, while a third element or a bool
  // in position 0 is refused.
  const std::vector<Case> cases = {
      {Json::array(), true, false, false},
      {Json::array({"keep-both"}), true, true, false},
      {Json::array({nullptr, true}), true, false, true},
      {Json::array({Json{{"replace-existing", nullptr}}, false}), true, true, false},
      {Json::array({nullptr, true, 1}), false, false, false},
      {Json::array({true}), false, false, false},
      {Json::array({nullptr, "yes"}), false, false, false},
  };
  for (const auto& c : cases) {
    auto r = parse_restore_options(&c.options);
    ASSERT_EQ(bool(r), c.decodes) << c.options.dump();
    if (!r) continue;
    EXPECT_EQ(r->collision_intent, c.intent) << c.options.dump();
    EXPECT_EQ(r->salvage, c.salvage) << c.options.dump();
  }
}

}  // namespace
}  // namespace zuvo::desktop::backup
