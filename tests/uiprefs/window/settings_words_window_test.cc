// The settings pages: nothing raw under the ribbon, one sync server field,
// the daily note template picked by title, no id used twice.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

// Adds a second note to serve as a daily template, then runs settings_words.js once and checks
// what the settings pages show and what choosing the template stores. The note's id, kept from the
// headless call, links the two: the page offers titles, but the stored choice must be that id.
TEST(SettingsWordsWindow, TheSettingsShowNoRawValuesOneServerFieldAndANotePicker) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("window-settings", "# Bay\n");
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", v.vault_id}, {"password", "page password"}});
  auto made = ht::run_calls(v.root, {unlock, ht::call("notes|note_create", {{"plaintext", "# Daily template\n## Tasks\n"}})});
  // The size is tested first, so made[1] is only looked at when it exists. The id below is read
  // from its "ok" value.
  ASSERT_TRUE(made.size() == 2 && made[1].contains("ok")) << json(made).dump();
  const std::string template_id = made[1]["ok"];
  auto r = wt::run_window(v.root, "settings_words.js", v.params, wt::shots_dir("window-settings"));
  ASSERT_TRUE(r.steps_error.empty()) << r.steps_error << "\n" << wt::read_text(v.root / "window.err.log");
  const json& s = r.probe["steps"];
  // A missing value turned into text would read "null", so the ribbon's wording is searched for
  // that word.
  EXPECT_EQ(s["ribbon"].get<std::string>().find("null"), std::string::npos) << s["ribbon"];
  EXPECT_EQ(s["serverSaves"], 1);
  // Bay came with the vault and Daily template from the call above; None leaves the choice empty.
  EXPECT_EQ(s["templateChoices"], json({"None", "Bay", "Daily template"}));
  EXPECT_EQ(s["templateStored"], template_id);
  EXPECT_EQ(s["doubleIds"], json::array());
  wt::remove_root(v.root);
}

}  // namespace
