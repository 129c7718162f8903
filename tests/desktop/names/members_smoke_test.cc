// The members page in the real window: the roster, device, and name
// commands reach the host and their answers come back to the page.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

TEST(MembersViewSmoke, TheCommandsAnswerThePage) {
  std::string why;
  // Skips before make_root, so a machine that can open no window leaves no test folder behind.
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-members");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  // dump() quotes and escapes the id, which makes it a valid script literal. PASSWORD is written
  // out by hand and must stay the same text that write_vault got above.
  const std::string params = "const VAULT = " + json(vault_id).dump() + ", PASSWORD = 'page password';";
  auto run = wt::run_window(root, "members.js", params, wt::shots_dir("members"));
  EXPECT_EQ(run.exit_code, 0) << "the program exits cleanly";
  // Fatal, unlike the exit code check: without steps the lookups below have nothing to read.
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["roster"], "The roster names no one.");
  // The vault was written locally and never shared, so a refusal is the expected answer to these
  // four steps.
  for (const char* step : {"devices", "names", "set", "clear"}) EXPECT_EQ(s[step], "Not a shared vault.") << step;
  ht::remove_root(root);
}

}  // namespace
