// Arguments that name one key twice, through zuvo_headless: the parsed
// arguments keep the last, so the host refuses the call with the argument
// failure of that key whatever the plug-in, and nothing runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

// The request line as written: a repeated key survives only in the text.
std::string line(const std::string& cmd, const std::string& args) {
  return R"({"cmd":"plugin:)" + cmd + R"(","window":"main","args":)" + args + "}";
}

TEST(RepeatedArgs, EveryPluginRefusesAKeyNamedTwiceAndWritesNothing) {
  const fs::path root = headless_test::make_root("repeated-args");
  const std::string id = vault_id_to_string(*new_uuid_v7());
  headless_test::add_vault(root, id, write_vault(Gen::ZUV8, "correct horse"));
  const std::string bytes = R"({"kind":"bytes","bytes":[104,105],"filename":)";
  const struct {
    const char* cmd;
    std::string args;
    const char* key;
  } cases[] = {
      {"memory|memory_write", R"({"text":"first","text":"second"})", "text"},
      {"memory|personality_write",
       R"({"directives":[{"text":"a","updated_at":1}],"directives":[{"text":"b","updated_at":2}]})", "directives"},
      {"attachments|attachment_import", R"({"source":)" + bytes + R"("a.txt"},"source":)" + bytes + R"("b.txt"}})",
       "source"},
      {"notes|note_create", R"({"plaintext":"# one","plaintext":"# two"})", "plaintext"},
      // The key is named by its second naming, here after another key.
      {"notes|note_create", R"({"plaintext":"# one","x":1,"p\u006caintext":"# two"})", "plaintext"},
      {"agent|agent_apply",
       R"({"runId":"r","approved":[],"approvedNewNotes":[],"approvedSettings":[],"approval":"bulk","runId":"s"})",
       "runId"},
  };
  // The vault unlocked and its AI features on, so that each call would write.
  std::vector<std::string> lines = {
      call("vault-unlock|unlock", {{"vaultId", id}, {"password", "correct horse"}}).dump(),
      json{{"driver", "ai_seed"}, {"ai_enabled", true}}.dump()};
  for (const auto& c : cases) lines.push_back(line(c.cmd, c.args));
  for (const char* listing : {"memory|memory_list", "memory|personality_read", "attachments|catalog_list",
                              "notes|note_list"})
    lines.push_back(call(listing).dump());
  const auto a = headless_test::answers_of(headless_test::run_lines(root, lines));
  ASSERT_EQ(a.size(), lines.size());
  ASSERT_TRUE(a[0].contains("ok")) << a[0].dump();
  ASSERT_TRUE(a[1].contains("ok")) << a[1].dump();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string command = std::string(cases[i].cmd).substr(std::string(cases[i].cmd).find('|') + 1);
    EXPECT_EQ(a[2 + i], (json{{"error", "invalid args `" + std::string(cases[i].key) + "` for command `" + command +
                                            "`: duplicate field"}}))
        << cases[i].cmd << " " << cases[i].args;
  }
  // Nothing of either value was kept.
  const size_t listed = 2 + std::size(cases);
  EXPECT_EQ(a[listed]["ok"]["rows"], json::array()) << a[listed].dump();
  EXPECT_EQ(a[listed + 1]["ok"], (json{{"directives", json::array()}})) << a[listed + 1].dump();
  EXPECT_EQ(a[listed + 2]["ok"], json::array()) << a[listed + 2].dump();
  EXPECT_EQ(a[listed + 3]["ok"], json::array()) << a[listed + 3].dump();
  headless_test::remove_root(root);
}

}  // namespace
}  // namespace zuvo::unlock_test
