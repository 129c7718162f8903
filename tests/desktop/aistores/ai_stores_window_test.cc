// The chats and memory views in the real window, through their commands.
#include <gtest/gtest.h>

#include <filesystem>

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

// Seeds one conversation and one memory entry through headless lines, then lets ai_stores.js work
// on them in the window and compares what each step recorded. The seeded values come back as the
// turns and the first memory text; the new title, the remaining entry and the directives are not
// seeded, so they must come from the script's own actions.
TEST(AiStoresWindow, ChatsAndMemoryViewsReadRenameWriteAndDelete) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-aistores");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  const json turns = {{"turns", {{{"role", "user"}, {"text", "Tide times?"}}, {{"role", "assistant"}, {"text", "High at noon"}}}}};
  // The unlock goes first because the later lines work on the open vault. Each of the four lines
  // gives one answer, which the count below relies on.
  auto made = ht::run_lines(root, {ht::call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "page password"}}).dump(),
                                   json{{"driver", "ai_seed"}, {"ai_enabled", true}}.dump(),
                                   ht::call("chats|chats_create", {{"firstTurnPayload", turns.dump()}}).dump(),
                                   ht::call("memory|memory_write", {{"text", "Lives by the sea"}}).dump()});
  const auto answers = ht::answers_of(made);
  ASSERT_EQ(answers.size(), 4u);
  for (const auto& a : answers) ASSERT_FALSE(a.contains("error")) << a.dump();

  const std::string params = "const VAULT = " + json(vault_id).dump() + ", PASSWORD = 'page password';";
  auto run = wt::run_window(root, "ai_stores.js", params, wt::shots_dir("aistores"));
  // Checked before the steps, so a bad exit is reported even when the probe holds no steps.
  EXPECT_EQ(run.exit_code, 0) << "the program exits cleanly";
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["turns"], (json{"You: Tide times?", "Model: High at noon"}));
  EXPECT_EQ(s["renamed"], "Tides");
  EXPECT_EQ(s["chats"], 0);
  EXPECT_EQ(s["memory"], "Lives by the sea");
  EXPECT_EQ(s["left"], (json{"Likes rock pools"}));
  // Two plain strings in braces make a JSON array; an object would need pairs.
  EXPECT_EQ(s["directives"], (json{"Be brief", "Use metric units"}));
  wt::remove_root(root);
}

}  // namespace
