// The vault settings page sends the shared-vault migration with the owner's
// name and shows the host's answer.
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

// The vault comes straight from write_vault and no step gives it a person, so the host refuses the
// move and the page has that refusal to show.
TEST(MakeSharedViewSmoke, TheRefusalOfAVaultWithoutAPersonIsShown) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-make-shared");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  // Dumping the id as JSON yields a quoted literal the script can use as it is. PASSWORD must
  // match the one given to write_vault above.
  const std::string params = "const VAULT = " + json(vault_id).dump() + ", PASSWORD = 'page password';";
  auto run = wt::run_window(root, "make_shared.js", params, wt::shots_dir("make-shared"));
  EXPECT_EQ(run.exit_code, 0) << "the program exits cleanly";
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  // The same refusal is expected under both steps the script recorded.
  EXPECT_EQ(s["shared"], "Not enrolled.");
  EXPECT_EQ(s["status"], "Not enrolled.");
  ht::remove_root(root);
}

}  // namespace
