// The ribbon, item colours, colour groups, folder icons, favourites and a
// folder's own note order in the real window: set on the page, checked by
// computed style and layout, and kept across a restart.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

// Seeds two notes in one folder and one outside it, then runs ribbon_look.js twice on the same
// root. The first run changes the ribbon, the note order and the colours through the page and
// reports values before and after. The second run reports what a restarted window draws, mostly as
// computed style, so it checks both that the choices were stored and that they are applied again.
TEST(RibbonLookWindow, RibbonColoursIconsAndOrderFollowThePageAndAreKept) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const auto root = ht::make_root("ui-ribbon-look");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  auto made = ht::run_calls(root, {ht::call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "page password"}}),
                                   ht::call("notes|note_create", {{"plaintext", "---\nfolder: work\n---\n# Anchor\n"}}),
                                   ht::call("notes|note_create", {{"plaintext", "---\nfolder: work\n---\n# Buoy\n"}}),
                                   ht::call("notes|note_create", {{"plaintext", "# Harbour\n"}})});
  ASSERT_EQ(made.size(), 4u);
  const std::string params = "const VAULT = " + json(vault_id).dump() + ", PASSWORD = 'page password';";
  const auto shots = wt::shots_dir("ribbon-look");

  auto first = wt::run_window(root, "ribbon_look.js", params + " const RUN = 1;", shots);
  EXPECT_EQ(first.exit_code, 0);
  ASSERT_TRUE(first.probe.contains("steps")) << first.probe.dump();
  const auto& s = first.probe["steps"];
  EXPECT_EQ(s["defaultRibbon"], json({"new-note", "today", "search", "graph", "home", "views"}));
  EXPECT_GT(s["ribbonWidth"].get<int>(), 20);
  EXPECT_EQ(s["homeFromRibbon"], true);
  // Against the default above, lock stands in the place of today and the rest keep their order.
  // The second run is compared with the same list.
  const json chosen = {"new-note", "lock", "search", "graph", "home", "views"};
  EXPECT_EQ(s["chosenRibbon"], chosen);
  EXPECT_EQ(s["before"], json({"Anchor", "Buoy"}));
  // The folder's own order is the reverse of the one it started with, so it cannot pass by falling
  // back to the starting order.
  EXPECT_EQ(s["after"], json({"Buoy", "Anchor"}));
  EXPECT_EQ(s["grouped"], "#3a9a48");
  EXPECT_TRUE(s["ungrouped"].is_null()) << s.dump();
  // A hidden ribbon takes no width at all. The second run starts with it still hidden, and its
  // later width above 20 shows that it can be brought back.
  EXPECT_EQ(s["hiddenWidth"], 0);

  auto second = wt::run_window(root, "ribbon_look.js", params + " const RUN = 2;", shots);
  EXPECT_EQ(second.exit_code, 0);
  ASSERT_TRUE(second.probe.contains("steps")) << second.probe.dump();
  const auto& t = second.probe["steps"];
  EXPECT_EQ(t["hiddenWidth"], 0) << t.dump();
  EXPECT_EQ(t["order"], json({"Buoy", "Anchor"}));
  EXPECT_EQ(t["icon"], "♦");
  // The inner quotes are part of the value, as computed style gives generated text in quotes.
  EXPECT_EQ(t["favouriteMark"], "\"★ \"");
  EXPECT_EQ(t["favouritePressed"], "true");
  // A computed shadow holds lengths as well as a colour, so only the colour is searched for, in
  // the rgb form that computed style uses.
  EXPECT_NE(t["folderShadow"].get<std::string>().find("rgb(59, 125, 216)"), std::string::npos) << t.dump();
  EXPECT_NE(t["noteShadow"].get<std::string>().find("rgb(214, 69, 69)"), std::string::npos) << t.dump();
  // This is the group colour from the first run in its other notation: #3a9a48 is 58, 154, 72.
  EXPECT_NE(t["groupShadow"].get<std::string>().find("rgb(58, 154, 72)"), std::string::npos) << t.dump();
  EXPECT_EQ(t["ribbon"], chosen);
  EXPECT_GT(t["ribbonWidth"].get<int>(), 20);
  wt::remove_root(root);
}

}  // namespace
