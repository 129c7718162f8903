// The editor preferences in the real window: each one set on the
// Preferences page changes the page at once, and is in effect again after
// a restart; front matter never shows as a heading.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

std::string many_lines() {
  std::string out;
  for (int i = 0; i < 80; ++i) out += "\nline " + std::to_string(i) + " of the log\n";
  return out;
}

TEST(EditorPrefsWindow, EachPreferenceChangesTheEditorAndIsKeptAcrossARestart) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  std::string para;
  for (int i = 0; i < 40; ++i) para += "The harbour wall runs along the bay. ";
  auto v = wt::page_vault_with_note("ui-editor-prefs", "---\ntitle: Harbour\ntags: [boats]\n---\n# Harbour\n\n" + para + "\n\nsecond line\n" + many_lines());
  const fs::path shots = wt::shots_dir("editor-prefs");
  auto first = wt::run_window(v.root, "editor_prefs.js", v.params + " const RUN = 1;", shots);
  EXPECT_EQ(first.exit_code, 0);
  ASSERT_TRUE(first.probe.contains("steps")) << first.probe.dump();
  const auto& s = first.probe["steps"];
  EXPECT_EQ(s["frontmatterBold"], false);
  EXPECT_EQ(s["headingBold"], true);
  // Nothing stored: no line numbers, the built-in size, side by side.
  EXPECT_EQ(s["before"]["numbers"], 0);
  EXPECT_EQ(s["before"]["size"], "13px");
  EXPECT_EQ(s["before"]["mode"], "panes split");
  EXPECT_EQ(s["before"]["dimmed"], "1");
  const auto check_set = [](const json& m) {
    EXPECT_GT(m["numbers"].get<int>(), 3) << m.dump();
    EXPECT_EQ(m["size"], "18px");
    EXPECT_EQ(m["leading"], "27px");
    EXPECT_NE(m["font"].get<std::string>().find("serif"), std::string::npos) << m.dump();
    EXPECT_EQ(m["dimmed"], "0.45");
  };
  check_set(s["after"]);
  EXPECT_EQ(s["readingColumn"], 500);
  EXPECT_GE(s["followed"].get<int>(), 95);

  auto second = wt::run_window(v.root, "editor_prefs.js", v.params + " const RUN = 2;", shots);
  EXPECT_EQ(second.exit_code, 0);
  ASSERT_TRUE(second.probe.contains("steps")) << second.probe.dump();
  const auto& t = second.probe["steps"];
  EXPECT_EQ(t["before"]["mode"], "panes read");
  check_set(t["after"]);
  EXPECT_EQ(t["readingColumn"], 500);
  wt::remove_root(v.root);
}

}  // namespace
