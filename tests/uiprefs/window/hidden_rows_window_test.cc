// What the page hides stays hidden: the first screen offers no Cancel with
// nothing to cancel and no empty box, and the locked screen of a vault with
// only a password offers only the password.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

TEST(HiddenRowsWindow, TheFirstAndTheLockedScreenDrawNothingMarkedHidden) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  struct Case {
    const char* screen;
    bool with_vault;
    std::vector<std::string> absent;
  };
  for (const Case& c : {Case{"first", false, {"Cancel", "Save", "Reload", "Save copy…", "Close file"}},
                        Case{"locked", true, {"Unlock with fingerprint or face", "Member PIN", "Member password", "PIN"}}}) {
    SCOPED_TRACE(c.screen);
    wt::PageVault v;
    if (c.with_vault) {
      v = wt::page_vault_with_note("window-hidden", "# Bay\n");
    } else {
      v.root = ht::make_root("window-first");
      v.params = "const VAULT = null;";
    }
    auto r = wt::run_window(v.root, "hidden_rows.js", v.params, wt::shots_dir(std::string("window-hidden-") + c.screen));
    ASSERT_TRUE(r.steps_error.empty()) << r.steps_error << "\n" << wt::read_text(v.root / "window.err.log");
    const json& s = r.probe["steps"];
    EXPECT_EQ(s["drawnHidden"], json::array()) << "drawn though hidden";
    std::vector<std::string> visible = s["visible"];
    for (const auto& label : c.absent)
      EXPECT_EQ(std::count(visible.begin(), visible.end(), label), 0) << label << " in " << s["visible"].dump();
    wt::remove_root(v.root);
  }
}

}  // namespace
