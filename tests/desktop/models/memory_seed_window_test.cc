// The memory seeding page in the real window: the outline refused while AI
// is off for the vault, then its counts and text once AI is on; the status,
// proposals from a scripted loopback model server of which the kept ones are
// added to the memory, and Cancel during a model request.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/providers/scripted_peer.h"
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
  zuvo::providers_test::ScriptedPeer peer(json::array(
      {{{"body", json{{"response", R"({"entries":[{"text":"Plans in the morning"},{"text":"Uses short titles"}]})"}}.dump()}},
       {{"body", json{{"response", R"({"entries":[]})"}}.dump()}, {"trickle_ms", 40}}}));
  ht::run_lines(root, {ht::call("local-inference|set_ai_endpoint",
                                {{"url", "http://127.0.0.1:" + std::to_string(peer.port())}, {"model", "m"}})
                           .dump()});
  const std::string params = "const VAULT = " + json(vault_id).dump() + ", PASSWORD = 'page password';";
  auto run = wt::run_window(root, "memory_seed.js", params, wt::shots_dir("memory-seed"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["off"], "AI features are switched off for this vault.");
  EXPECT_EQ(s["summary"], "0 notes in 0 folders, 0 tags; 53 characters.");
  EXPECT_EQ(s["preview"], "VAULT OUTLINE\nLive notes: 0\nFolders: 0\nTags: (none)\n\n");
  EXPECT_EQ(s["status"], "0 notes in 0 folders, 0 tags; not seeded yet; model: ollama.");
  EXPECT_EQ(s["proposed"], "2 entries proposed.");
  EXPECT_EQ(s["candidates"], json::array({"Plans in the morning", "Uses short titles"}));
  EXPECT_EQ(s["result"], "1 entries added to the memory.");
  EXPECT_EQ(s["after"], "0 notes in 0 folders, 0 tags; 1 seeded entries; model: ollama.");
  EXPECT_EQ(s["cancelled"], "Seeding was stopped.");
  wt::remove_root(root);
}

}  // namespace
