// The memory seeding page in the real window: the outline refused while AI
// is off for the vault, then its counts and text once AI is on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

TEST(MemorySeedWindow, OutlinePreview) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-seed");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  const std::string params = "const VAULT = " + json(vault_id).dump() + ", PASSWORD = 'page password';";
  auto run = wt::run_window(root, "memory_seed.js", params, wt::shots_dir("memory-seed"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["off"], "AI features are switched off for this vault.");
  EXPECT_EQ(s["summary"], "0 notes in 0 folders, 0 tags; 53 characters.");
  EXPECT_EQ(s["preview"], "VAULT OUTLINE\nLive notes: 0\nFolders: 0\nTags: (none)\n\n");
  wt::remove_root(root);
}

}  // namespace
