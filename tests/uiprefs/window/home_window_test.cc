// The home page and the start-up choice in the real window: cards added,
// ordered and followed, the home view opened at start while that is on,
// and a chosen note opened at start.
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

// Starts the window three times on one root, since a choice about what opens at start can only be
// seen at the next start. Each run of home.js leaves settings that the following run begins with,
// so the results are collected first and then read in order: run 1 starts plain, run 2 starts on
// the home view, run 3 on a chosen note.
TEST(HomeWindow, CardsAndWhatOpensAtStart) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const auto root = ht::make_root("ui-home");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  auto made = ht::run_calls(root, {ht::call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "page password"}}),
                                   ht::call("notes|note_create", {{"plaintext", "# Tides\nhigh\n"}}),
                                   ht::call("notes|note_create", {{"plaintext", "# Berths\nsix\n"}})});
  ASSERT_EQ(made.size(), 3u);
  const auto params = [&](int run) {
    return "const VAULT = " + json(vault_id).dump() + ", PASSWORD = 'page password', RUN = " + std::to_string(run) + ";";
  };
  const auto shots = wt::shots_dir("home");
  // Run 1 fills steps[0]. A run without steps ends the test inside the loop, so the checks below
  // find all three entries filled.
  json steps[3];
  for (int run = 1; run <= 3; ++run) {
    auto r = wt::run_window(root, "home.js", params(run), shots);
    EXPECT_EQ(r.exit_code, 0) << run;
    ASSERT_TRUE(r.probe.contains("steps")) << run << r.probe.dump();
    steps[run - 1] = r.probe["steps"];
  }
  EXPECT_EQ(steps[0]["shownAtStart"], false);
  EXPECT_EQ(steps[0]["kinds"], json({"note", "recent"}));
  EXPECT_EQ(steps[0]["opened"], "Tides");
  EXPECT_EQ(steps[1]["shownAtStart"], true);
  // The same two cards in the same order as in run 1 show that they were kept across the restart.
  EXPECT_EQ(steps[1]["kinds"], json({"note", "recent"}));
  // A chosen note takes the place of the home view, so the view that run 2 opened at start must be
  // gone here.
  EXPECT_EQ(steps[2]["openedAtStart"], "Berths");
  EXPECT_EQ(steps[2]["shownAtStart"], false);
  wt::remove_root(root);
}

}  // namespace
