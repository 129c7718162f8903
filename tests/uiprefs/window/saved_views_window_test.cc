// Saved views in the real window: made, opened, changed through the filter
// controls, approved, ordered and deleted on the page, and kept across a
// restart.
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

TEST(SavedViewsWindow, MadeEditedApprovedOrderedAndKept) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const auto root = ht::make_root("ui-saved-views");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  auto made = ht::run_calls(root, {ht::call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "page password"}}),
                                   ht::call("notes|note_create", {{"plaintext", "# Harbour\nmoored #boat\n"}}),
                                   ht::call("notes|note_create", {{"plaintext", "---\nfolder: work\n---\n# Tides\nhigh\n"}}),
                                   ht::call("notes|note_create", {{"plaintext", "# Berths\nsix\n"}})});
  ASSERT_EQ(made.size(), 4u);
  const std::string params = "const VAULT = " + json(vault_id).dump() + ", PASSWORD = 'page password';";
  const auto shots = wt::shots_dir("saved-views");

  auto first = wt::run_window(root, "saved_views.js", params + " const RUN = 1;", shots);
  EXPECT_EQ(first.exit_code, 0);
  ASSERT_TRUE(first.probe.contains("steps")) << first.probe.dump();
  const auto& s = first.probe["steps"];
  // Only Harbour carries #boat, so the view starts with one row.
  EXPECT_EQ(s["firstRows"], json({"Harbour"}));
  EXPECT_EQ(s["firstType"], "table");
  // The edited view also takes notes in the folder work, which brings in Tides. Berths has neither
  // the tag nor the folder and stays out, so a filter that let everything through would fail here.
  EXPECT_EQ(s["editedRows"], json({"Harbour", "Tides"}));
  EXPECT_EQ(s["editedType"], "list");
  EXPECT_EQ(s["order"], json({"Open tasks", "Boats"}));

  // What the page stored, read through the commands.
  auto stored = ht::run_calls(root, {ht::call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "page password"}}),
                                     ht::call("prefs|prefs_read")});
  ASSERT_EQ(stored.size(), 2u);
  const json& prefs = stored[1]["ok"];
  ASSERT_EQ(prefs["saved_views"].size(), 2u) << prefs.dump();
  // Found by name, not by position, so this part does not depend on how the views are ordered in
  // storage. If no view is called Boats, the value stays null and the checks below fail.
  json boats;
  for (const auto& v : prefs["saved_views"])
    if (v["name"] == "Boats") boats = v;
  EXPECT_EQ(boats["view_type"], "list");
  // The two conditions must be joined by "or": no seeded note has both the tag and the folder, so
  // "and" would leave the view without rows.
  EXPECT_EQ(boats["filters"]["kind"], "or");
  // The parentheses around the json value are needed, because the macro would otherwise split its
  // arguments at the commas inside the braces.
  EXPECT_EQ(boats["filters"]["children"][1], (json{{"kind", "inFolder"}, {"path", "work"}}));
  EXPECT_EQ(prefs["view_order"].size(), 2u);
  EXPECT_EQ(prefs["view_approvals"].size(), 1u);
  // The approvals are keyed, so the single entry is reached through begin() and its value is
  // compared without naming the key.
  EXPECT_EQ(prefs["view_approvals"].begin().value(), 3);

  auto second = wt::run_window(root, "saved_views.js", params + " const RUN = 2;", shots);
  EXPECT_EQ(second.exit_code, 0);
  ASSERT_TRUE(second.probe.contains("steps")) << second.probe.dump();
  const auto& t = second.probe["steps"];
  EXPECT_EQ(t["order"], json({"Open tasks", "Boats"}));
  EXPECT_EQ(t["approved"], true);
  EXPECT_EQ(t["rows"], json({"Harbour", "Tides"}));
  EXPECT_EQ(t["type"], "list");
  wt::remove_root(root);
}

}  // namespace
