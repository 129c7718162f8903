// The graph of a generated 200-note vault in the real window: drawn in
// the main pane with every label readable, zoomed, kept to a folder, a tag
// or one note's links. The drawing time is printed; speed is judged by a
// benchmark, not here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

TEST(GraphWindow, TwoHundredNotesDrawnReadablyZoomedAndFiltered) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  constexpr int kCount = 200;
  const auto root = ht::make_root("ui-graph");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  std::vector<ht::json> calls{ht::call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "page password"}})};
  // Note i links to note i-1; every tenth note lies in "Bay", every
  // twentieth carries #pier.
  for (int i = 0; i < kCount; ++i) {
    std::string text = (i % 10 == 0 ? "---\nfolder: Bay\n---\n" : "") + std::string("# Note ") + std::to_string(i) + "\n";
    if (i > 0) text += "see [[Note " + std::to_string(i - 1) + "]]\n";
    if (i % 20 == 0) text += "#pier\n";
    calls.push_back(ht::call("notes|note_create", {{"plaintext", text}}));
  }
  auto made = ht::run_calls(root, calls);
  ASSERT_EQ(made.size(), calls.size());
  const std::string params = "const VAULT = " + json(vault_id).dump() + ", PASSWORD = 'page password', COUNT = " +
                             std::to_string(kCount) + ";";
  auto run = wt::run_window(root, "graph.js", params, wt::shots_dir("graph"), 400);
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  std::printf("graph of %d notes drawn in %d ms\n", kCount, s["drawMs"].get<int>());
  EXPECT_EQ(s["wide"], true);
  EXPECT_EQ(s["nodes"], kCount);
  EXPECT_GE(s["minLabel"].get<double>(), 11.0);
  EXPECT_EQ(s["zoomed"], true);
  EXPECT_GE(s["minLabelZoomed"].get<double>(), 11.0);
  EXPECT_EQ(s["inBay"], kCount / 10);
  EXPECT_EQ(s["tagged"], kCount / 20);
  EXPECT_EQ(s["local"], json({"Note 10", "Note 11", "Note 9"}));
  wt::remove_root(root);
}

}  // namespace
