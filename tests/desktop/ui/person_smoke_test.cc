// The person identity page in the real window: a new person made there, its
// phrase shown once, then locked and forgotten through its buttons.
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

// The vault is written and registered on disk before the window starts, so the script begins with
// a vault it can unlock and a device that holds no person yet.
TEST(PersonViewSmoke, ANewPersonIsShownOnceLockedAndForgotten) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-person");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  // dump() gives the id with its quotes, so it stands in the script as a string literal.
  const std::string params = "const VAULT = " + json(vault_id).dump() + ", PASSWORD = 'page password';";
  // The run is forked from this process and inherits its environment, so the variable has to be
  // set before run_window. That call returns only once the run has ended, so unsetting it
  // afterwards takes nothing from the program and keeps it from later tests in this process.
  setenv("ZUVO_TEST_PERSON_KDF", "cheap", 1);
  auto run = wt::run_window(root, "person.js", params, wt::shots_dir("person"));
  unsetenv("ZUVO_TEST_PERSON_KDF");
  EXPECT_EQ(run.exit_code, 0) << "the program exits cleanly";
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["before"], "No person identity on this device.");
  const std::string phrase = s["phrase"];
  // Twenty-four words joined by single spaces hold 23 spaces; a doubled or trailing space would
  // fail this too.
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 23) << phrase;
  EXPECT_EQ(s["status"], "made on this device, not registered; unlocked");
  EXPECT_EQ(std::string(s["number"]).size(), 20u);
  EXPECT_EQ(std::string(s["personId"]).size(), 32u);
  EXPECT_EQ(s["phraseAfter"], "");
  EXPECT_EQ(s["hidden"], true);
  EXPECT_EQ(s["locked"], "made on this device, not registered; locked");
  EXPECT_EQ(s["forgotten"], "No person identity on this device.");
  wt::remove_root(root);
}

}  // namespace
