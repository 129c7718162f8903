// The shared vault invites page in the real window: its commands reach the
// host and their refusals come back to the page.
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

TEST(InvitesViewSmoke, TheCommandsAnswerThePage) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-invites");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  const std::string params = "const VAULT = " + json(vault_id).dump() + ", PASSWORD = 'page password';";
  auto run = wt::run_window(root, "invites.js", params, wt::shots_dir("invites"));
  EXPECT_EQ(run.exit_code, 0) << "the program exits cleanly";
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["vault"], "This vault has no invites.");
  EXPECT_EQ(s["mine"], "Not enrolled.");
  // The send and accept steps are both expected to be refused; what matters is that the refusal
  // reaches the page as a readable sentence.
  EXPECT_EQ(s["send"], "Zuvo did not understand that request.");
  EXPECT_EQ(s["accept"], "Zuvo did not understand that request.");
  EXPECT_EQ(s["phraseAfter"], "");
  ht::remove_root(root);
}

}  // namespace
