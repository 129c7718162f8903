// Themes in the real window: the built-in light, dark and black themes
// chosen on the Appearance page, each main view pictured and its text
// measured against its background, a custom theme that recolours the whole
// page, and after a restart the kept choice, then "system" following the
// desktop's dark preference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

const char* kHarbour =
    "# Harbour\n\nThe berths, see [[Tides]] and #boats.\n\n- [ ] paint the jetty\n- [x] order rope\n- a plain item\n\n"
    "| berth | boat |\n| --- | --- |\n| 1 | Gull |\n\n```js\nconst tide = 'high';\n```\n\n> calm water\n";

// A palette of its own for every variable the page uses, readable throughout.
json harbour_night() {
  return json{{"--paper", "#0f2a36"}, {"--paper-2", "#123342"}, {"--paper-3", "#1a4255"}, {"--ink-0", "#fdf6e3"},
              {"--ink-1", "#eee8d5"}, {"--ink-2", "#b8c4c4"}, {"--ink-3", "#a3b1b1"}, {"--line-1", "#24505f"},
              {"--line-2", "#2f6173"}, {"--line-3", "#3d768a"}, {"--accent", "#f2b84b"}, {"--accent-hover", "#f6c66a"},
              {"--accent-press", "#e0a530"}, {"--accent-soft", "#3b3a25"}, {"--accent-on", "#0f2a36"},
              {"--danger", "#ff9c8f"}, {"--danger-soft", "#4a2a2a"}, {"--warning", "#f2d06b"},
              {"--warning-soft", "#3e3a1c"}, {"--success", "#8fd694"}, {"--success-soft", "#1e3d2a"}};
}

TEST(ThemesWindow, BuiltInAndCustomThemesColourEveryViewReadablyAndAreKept) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-themes");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "page password"}});
  auto made = ht::run_calls(root, {unlock, ht::call("notes|note_create", {{"plaintext", kHarbour}}),
                                   ht::call("notes|note_create", {{"plaintext", "# Tides\nhigh at noon #boats\n"}})});
  ASSERT_EQ(made.size(), 3u);
  ASSERT_TRUE(made[1].contains("ok")) << made[1].dump();
  const fs::path steps = fs::path(ZUVO_SOURCE_DIR) / "tests" / "desktop" / "ui" / "steps";
  const auto params = [&](int run) {
    return "const VAULT = " + json(vault_id).dump() + ", NOTE = " + json(made[1]["ok"]).dump() +
           ", PASSWORD = 'page password', RUN = " + std::to_string(run) +
           ", PALETTE = " + json(harbour_night().dump()).dump() + ";\n" + wt::read_text(steps / "contrast.js");
  };
  const fs::path shots = wt::shots_dir("themes");

  auto first = wt::run_window(root, "themes.js", params(1), shots, 400);
  EXPECT_EQ(first.exit_code, 0);
  ASSERT_TRUE(first.probe.contains("steps")) << first.probe.dump();
  const auto& s = first.probe["steps"];
  // No theme chosen and a light desktop: light.
  EXPECT_EQ(s["firstTheme"], "light");
  EXPECT_EQ(s["low"], json::array()) << s["low"].dump(1);
  const json expected_views = {"notes", "search", "tags", "calendar", "graph", "attachments", "links", "outline", "tasks",
                               "properties", "history", "source", "reading", "settings-themes", "settings-preferences",
                               "settings-vault-settings", "settings-layout-settings"};
  for (const char* theme : {"light", "dark", "amoled", "custom"}) EXPECT_EQ(s["views"][theme], expected_views) << theme;
  // Each built-in theme paints the page, the editor and the rendered view.
  const json papers = {{"light", "rgb(255, 255, 255)"}, {"dark", "rgb(28, 29, 35)"}, {"amoled", "rgb(0, 0, 0)"}};
  for (const auto& [theme, paper] : papers.items()) {
    EXPECT_EQ(s[theme]["paper"], paper) << theme;
    EXPECT_EQ(s[theme]["editor"], paper) << theme;
    EXPECT_EQ(s[theme]["preview"], paper) << theme;
  }
  EXPECT_NE(s["light"]["page"], s["dark"]["page"]);
  EXPECT_NE(s["dark"]["page"], s["amoled"]["page"]);
  EXPECT_NE(s["light"]["text"], s["dark"]["text"]);
  // The custom palette reaches every surface, not only the accents.
  const auto& c = s["custom"];
  EXPECT_EQ(c["page"], "rgb(18, 51, 66)");
  EXPECT_EQ(c["topbar"], "rgb(18, 51, 66)");
  EXPECT_EQ(c["editor"], "rgb(15, 42, 54)");
  EXPECT_EQ(c["preview"], "rgb(15, 42, 54)");
  EXPECT_EQ(c["text"], "rgb(238, 232, 213)");
  EXPECT_EQ(c["selectedTab"], "rgb(59, 58, 37)");
  EXPECT_EQ(c["border"], "rgb(36, 80, 95)");
  EXPECT_EQ(c["gutter"], "rgb(18, 51, 66)");
  for (const auto& e : fs::directory_iterator(shots)) EXPECT_GT(fs::file_size(e.path()), 0u) << e.path();

  // The next start shows what was chosen; "system" then follows the
  // desktop, which prefers dark this time.
  setenv("GTK_THEME", "Adwaita:dark", 1);
  auto second = wt::run_window(root, "themes.js", params(2), shots, 240);
  unsetenv("GTK_THEME");
  EXPECT_EQ(second.exit_code, 0);
  ASSERT_TRUE(second.probe.contains("steps")) << second.probe.dump();
  const auto& t = second.probe["steps"];
  EXPECT_EQ(t["keptTheme"], "amoled");
  EXPECT_EQ(t["keptPaper"], "#0f2a36");
  EXPECT_EQ(t["keptPage"], "rgb(18, 51, 66)");
  EXPECT_EQ(t["afterReset"], "rgb(12, 12, 15)");
  EXPECT_EQ(t["systemTheme"], "dark");
  EXPECT_EQ(t["systemPage"], "rgb(36, 38, 46)");
  EXPECT_FALSE(t["stored"].contains("theme") && !t["stored"]["theme"].is_null()) << t["stored"].dump();
  EXPECT_FALSE(t["stored"].contains("custom_theme") && !t["stored"]["custom_theme"].is_null());
  wt::remove_root(root);
}

}  // namespace
