// The sync view in the real window: reachable from its tab, every command
// it sends answered for a vault that has no sync set up.
#include <gtest/gtest.h>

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

// The vault is made with a password and nothing else, and the answers must show that reading the
// state, syncing by hand and resetting each give a plain message there.
TEST(SyncViewSmoke, StatusManualSyncAndResetOfAVaultWithoutSync) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-sync");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  // The id is dumped as JSON so that it arrives in the script already quoted.
  const std::string params = "const VAULT = " + json(vault_id).dump() + ", PASSWORD = 'page password';";
  auto run = wt::run_window(root, "sync.js", params, wt::shots_dir("sync"));
  EXPECT_EQ(run.exit_code, 0) << "the program exits cleanly";
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["line"], "Sync is not set up.");
  EXPECT_EQ(s["head"], "no head yet");
  EXPECT_EQ(s["unsynced"], "") << "nothing is tracked without an endpoint";
  // The same text as before the manual sync: with nothing set up, syncing must leave the state as
  // it was.
  EXPECT_EQ(s["afterSync"], "Sync is not set up.");
  EXPECT_EQ(s["reset"], "Sync state forgotten on this device.");
  // The script has to answer with a count: an empty list would not compare equal to 0.
  EXPECT_EQ(s["conflicts"], 0);
  EXPECT_EQ(s["quarantine"], 0);
  wt::remove_root(root);
}

}  // namespace
