// The preview of an earlier version reads at a normal size and keeps its
// front matter apart, under Properties, instead of leading with "---".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

// Builds a vault whose note holds a first draft, saves a second draft over it through headless
// calls, then runs history_preview.js in the window on the same root. The script's reported steps
// carry the results, and the checks below read them. It skips where no window can be shown.
TEST(HistoryPreviewWindow, AnEarlierVersionReadsAtANormalSizeWithItsFrontMatterApart) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("window-history", "---\ntitle: Tide table\ntags: [tides]\n---\nfirst draft\n");
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", v.vault_id}, {"password", "page password"}});
  auto updated = ht::run_calls(v.root, {unlock, ht::call("notes|note_update", {{"noteId", v.note_id},
                                                                               {"plaintext", "---\ntitle: Tide table\ntags: [tides]\n---\nsecond draft\n"}})});
  // One answer per call, in order: index 0 is the unlock, index 1 the update.
  ASSERT_TRUE(updated.size() == 2 && updated[1].contains("ok")) << json(updated).dump();
  auto r = wt::run_window(v.root, "history_preview.js", v.params, wt::shots_dir("window-history"));
  ASSERT_TRUE(r.steps_error.empty()) << r.steps_error << "\n" << wt::read_text(v.root / "window.err.log");
  const json& s = r.probe["steps"];
  const std::string preview = s["preview"];
  // Either draft will do, but the match is exact, so a preview still starting with "---" fails
  // both.
  EXPECT_TRUE(preview == "first draft\n" || preview == "second draft\n") << preview;
  EXPECT_GE(s["fontPx"].get<double>(), 12.0);
  EXPECT_EQ(s["properties"], "title: Tide table\ntags: [tides]");
  wt::remove_root(v.root);
}

}  // namespace
