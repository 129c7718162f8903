// The settings dialog in the real window: its pages by subject, one size
// for every page, defaults shown as values, a sentence for what this system
// cannot do, and the plumbing only in developer mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace wt = zuvo::window_test;

TEST(SettingsWindow, PagesBySubjectOfOneSizeWithThePlumbingOnlyForDevelopers) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("ui-settings", "# Harbour\n");
  auto run = wt::run_window(v.root, "settings.js", v.params, wt::shots_dir("settings"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["pages"], json({"General", "Editor", "Appearance", "Notes and folders", "Sync and sharing",
                              "AI and external access", "About and diagnostics"}));
  ASSERT_EQ(s["sizes"].size(), 7u);
  for (const auto& size : s["sizes"]) EXPECT_EQ(size, s["sizes"][0]) << s["sizes"].dump();
  EXPECT_EQ(s["before"], json({{"records", 0}, {"counters", false}, {"generations", 0}})) << s["where"].dump();
  EXPECT_EQ(s["idleLock"], "300");
  EXPECT_EQ(s["captureSwitch"], false);
  ASSERT_TRUE(s["captureSentence"].is_string());
  EXPECT_NE(s["captureSentence"].get<std::string>().find("cannot"), std::string::npos);
  EXPECT_EQ(s["reminderSwitch"], false);
  EXPECT_EQ(s["developerCounters"], true);
  EXPECT_GT(s["developerRecords"].get<int>(), 0);
  wt::remove_root(v.root);
}

}  // namespace
