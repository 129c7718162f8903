// The seed-memory outline through zuvo_headless: refused while locked and
// while AI is off, then the counts and text of the active vault's note
// table with an excluded folder left out; a cancel of a job that never ran.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

// The index entry the interface would send for a note.
json apply(const std::string& id, const std::string& title, const json& folder, const std::string& tag) {
  json e = {{"noteId", id},
            {"title", title},
            {"wikilinks", json::array()},
            {"tags", json::array({{{"folded", tag}, {"display", tag}}})},
            {"properties", json::array()},
            {"live", true},
            {"grantable", true},
            {"template", false}};
  if (!folder.is_null()) e["folder"] = folder;
  return call("vault-indices|vault_indices_apply", e);
}

TEST(SeedPayloadHost, OutlineOfTheActiveVault) {
  const auto root = headless_test::make_root("seed-payload");
  const std::string vault = vault_id_to_string(*new_uuid_v7());
  headless_test::add_vault(root, vault, write_vault(Gen::ZUV5, "pw", smallest_kdf(), 1));
  const json payload = call("local-inference|seed_memory_payload");
  auto a = headless_test::run_calls(
      root, {payload, call("vault-unlock|unlock", {{"vaultId", vault}, {"password", "pw"}}), payload,
             apply("a", "Kickoff", "Projects/Alpha", "Work"), apply("b", "Inbox", nullptr, "idea"),
             apply("c", "secret", "Private/2024", "hidden"),
             call("prefs|set_ai_enabled", {{"enabled", true}}),
             call("prefs|set_ai_excluded_folders", {{"mutation", {{"add", {"Private"}}}}}), payload,
             call("local-inference|seed_memory_cancel", {{"jobId", "never"}})});
  ASSERT_EQ(a.size(), 10u) << headless_test::read_log(root);
  EXPECT_EQ(a[0]["error"], (json{{"kind", "SlotNotUnlocked"}}));
  EXPECT_EQ(a[2]["error"], (json{{"kind", "AiDisabled"}}));
  ASSERT_TRUE(a[7].contains("ok")) << a[7].dump();
  const std::string text =
      "VAULT OUTLINE\nLive notes: 2\nFolders: 2\nNotes omitted because their folder is excluded from AI: 1\n"
      "Tags: Work, idea\n\n- (vault root) (1 notes)\n  - Inbox\n- Projects/Alpha/ (1 notes)\n  - Kickoff\n";
  EXPECT_EQ(a[8]["ok"], (json{{"notes", 2}, {"folders", 2}, {"tags", 2}, {"excludedNotes", 1}, {"titlesOmitted", 0},
                              {"payload", text}, {"chars", text.size()}}))
      << a[8].dump();
  EXPECT_EQ(a[9], (json{{"ok", nullptr}}));
  headless_test::remove_root(root);
}

}  // namespace
}  // namespace zuvo::unlock_test
