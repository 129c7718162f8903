// The graph of three notes and two links fits its canvas in the side panel
// and in the main pane of either shape, with labels readable, and zooms
// about the pointer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

// Adds Pier and Lighthouse to a vault that already holds Harbour, so both links in Harbour have a
// note to lead to, then runs graph_fit.js once. The probe reports the measured layout for three
// pane shapes and for a zoom with the wheel, and the checks hold those measures to bounds, not to
// exact positions.
TEST(GraphFitWindow, ThreeNotesFitInViewAtEveryPaneSizeWithReadableLabelsAndZoomAboutThePointer) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("window-graph", "# Harbour\nsee [[Pier]] and [[Lighthouse]]\n");
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", v.vault_id}, {"password", "page password"}});
  auto made = ht::run_calls(v.root, {unlock, ht::call("notes|note_create", {{"plaintext", "# Pier\nboats\n"}}),
                                     ht::call("notes|note_create", {{"plaintext", "# Lighthouse\nlight\n"}})});
  // The unlock and two new notes make three results; the third note of the graph came with the
  // vault.
  ASSERT_EQ(made.size(), 3u);
  auto r = wt::run_window(v.root, "graph_fit.js", v.params, wt::shots_dir("window-graph"));
  // The script's own error is checked before its steps are read, and the window's log is printed
  // with it. The log lies in the vault root, so the root is removed last.
  ASSERT_TRUE(r.steps_error.empty()) << r.steps_error << "\n" << wt::read_text(v.root / "window.err.log");
  const json& s = r.probe["steps"];
  for (const char* pane : {"side", "wide", "short"}) {
    SCOPED_TRACE(std::string(pane) + " " + s[pane].dump());
    EXPECT_EQ(s[pane]["count"], 3);
    EXPECT_EQ(s[pane]["dotsInside"], true);
    EXPECT_EQ(s[pane]["labelsInside"], true);
    EXPECT_GE(s[pane]["minLabel"].get<double>(), 10.0);
    EXPECT_LE(s[pane]["maxLabel"].get<double>(), 40.0) << "labels keep a reading size";
  }
  // Zooming about the middle of the canvas would carry a dot that is off centre away from the
  // pointer and raise this distance.
  EXPECT_LE(s["wheelShift"].get<double>(), 2.0) << "the dot under the pointer stays there";
  EXPECT_EQ(s["zoomedIn"], true);
  EXPECT_GE(s["zoomedLabel"].get<double>(), 10.0);
  wt::remove_root(v.root);
}

}  // namespace
