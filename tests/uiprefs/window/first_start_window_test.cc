// The first start in the real window: no vault yet offers making or
// restoring one only; the vault made is named in that step and Enter
// sends each form.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

TEST(FirstStartWindow, NoVaultOffersMakingOneNamedInItsCreationWithEnterSendingEachForm) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const auto root = ht::make_root("ui-first-start");
  auto run = wt::run_window(root, "first_start.js", "", wt::shots_dir("first-start"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["first"], json({{"unlock", false}, {"password", false}, {"pin", false}, {"personPhrase", false},
                              {"memberUnlock", false}, {"creating", true}, {"restoring", true}}));
  EXPECT_EQ(s["listedBeforeUnlock"], "Harbour log") << "named while made, listed so at once";
  EXPECT_EQ(s["nameShown"], "Harbour log");
  EXPECT_EQ(s["listedAfter"], "Harbour log");
  EXPECT_EQ(s["unlockShownAfter"], true);
  wt::remove_root(root);
}

}  // namespace
