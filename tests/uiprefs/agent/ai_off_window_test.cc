// With AI switched off, the AI settings say so in plain words and put no
// error in the status line or the diagnostics' recent errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace wt = zuvo::window_test;

TEST(AiOffWindow, TheAiSettingsSayAiIsOffAndHowToTurnItOnWithoutAnError) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("window-ai-off", "# Bay\n");
  auto r = wt::run_window(v.root, "ai_off.js", v.params, wt::shots_dir("window-ai-off"));
  ASSERT_TRUE(r.steps_error.empty()) << r.steps_error << "\n" << wt::read_text(v.root / "window.err.log");
  const json& s = r.probe["steps"];
  EXPECT_NE(s["memory"].get<std::string>().find("AI features are off"), std::string::npos) << s["memory"];
  EXPECT_NE(s["memory"].get<std::string>().find("Turn on"), std::string::npos) << s["memory"];
  for (const auto& kind : s["errors"]) EXPECT_NE(kind, "AiDisabled") << s.dump();
  EXPECT_NE(s["statusKind"], "error") << s["status"];
  wt::remove_root(v.root);
}

}  // namespace
